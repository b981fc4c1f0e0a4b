#pragma once
// The process-wide asynchronous runtime and the road of its outcomes back to
// asyncio. Awaitable engine operations run as coroutines on one Asio context
// driven by one worker thread; their results, failures and stream events reach
// the caller's event loop only as callbacks scheduled with the loop's
// call_soon_threadsafe, so no future is ever touched from a foreign thread.
//
// An awaitable entry built on a coroutine (GraphEngine.resume_async) does,
// with the GIL:
//
//   AsyncDelivery delivery = make_async_delivery();   // running loop, new future
//   py::object future = *delivery.future;
//   delivery.keep_alive = {engine, token};
//   delivery.python_keep_alive = {hold_py(self)};
//   auto operation = engine->resume_async(...);
//   spawn_on_async_runtime(std::move(operation), std::move(delivery));
//   return future;
//
// An entry whose work already runs on a thread of its own (run_async and
// run_stream_async, on an engine thread) skips the runtime: that thread calls
// async_run_completion itself when the work has ended, so the outcome reaches
// the loop in one hop.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <pybind11/pybind11.h>

#include "engine/core/base/cancel_token.h"
#include "sdk/core/fork.h"

namespace tarvello::pybind {

// One Asio context kept busy by a work guard and run by one worker thread.
// Built on the first asynchronous call; stopped and joined from the module's
// exit hook, before the interpreter finalises. It is never destroyed: what is
// still queued or suspended at exit stays unreleased rather than reaching a
// finalised interpreter.
class AsyncRuntime {
 public:
  using executor_type = asio::io_context::executor_type;

  AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;
  ~AsyncRuntime();

  executor_type executor() noexcept { return context_.get_executor(); }

  // Releases the work guard, stops the context (queued handlers are not run)
  // and joins the worker, with the GIL released. Idempotent.
  void stop() noexcept;

  // True in a process forked from the one that built it.
  bool forked_away() const noexcept { return made_in_.inherited(); }

 private:
  void work() noexcept;

  asio::io_context context_;
  asio::executor_work_guard<executor_type> work_guard_;
  std::thread worker_;
  const ovra::fork::ProcessStamp made_in_;
};

// The process-wide runtime, built on the first call (a concurrent first caller
// waits for it). A failure to build it leaves it unbuilt and throws.
AsyncRuntime& async_runtime();

using PyHolder = std::shared_ptr<pybind11::object>;

// Builds the Python object of a successful outcome or of an event; called with
// the GIL held.
using PythonValueFactory = std::function<pybind11::object()>;

// What one awaitable call hands to its completion: the future and the loop the
// outcome goes to, and everything that must live until the operation has
// completed (the engine, its Python object, the run configuration, the event
// callback, the cancel token). The keep-alive shares are dropped without the
// GIL, so an engine whose teardown joins threads never waits while holding it.
struct AsyncDelivery {
  PyHolder future;
  PyHolder loop;
  std::vector<std::shared_ptr<void>> keep_alive;
  // Python objects the call keeps (the engine's own object): released under
  // the GIL hold that delivers the outcome, not with one hold each.
  std::vector<PyHolder> python_keep_alive;
};

// Takes the running loop (asyncio.get_running_loop) and a new future on it.
// With stop_on_cancel, the future is a run's: its cancel() calls
// stop_on_cancel (GIL held, on the loop's thread) before it marks the future
// cancelled, so whoever cancelled it finds the run stopped when cancel()
// returns. GIL held; raises RuntimeError when no loop is running.
AsyncDelivery make_async_delivery(std::function<void()> stop_on_cancel = {});

// Schedules the outcome on the loop: the failure through
// _safe_set_future_exception, otherwise make_value() through
// _safe_set_future_result. A closed loop drops it; a Python error raised while
// scheduling is cleared and the outcome dropped. An outcome that cannot be
// turned into a Python object is delivered as RuntimeError instead. Any thread;
// takes the GIL itself, and does nothing once the interpreter is finalising.
void deliver_async_outcome(PyHolder future, PyHolder loop, std::exception_ptr failure,
                           const PythonValueFactory& make_value) noexcept;

template <class Result>
void deliver_async_result(PyHolder future, PyHolder loop, std::exception_ptr failure, Result result) {
  deliver_async_outcome(std::move(future), std::move(loop), std::move(failure),
                        [&result] { return pybind11::cast(std::move(result)); });
}

// Runs once per operation, on the worker thread or on the engine thread that
// finished it: delivers the outcome, then releases what the call kept alive.
// Never throws.
void async_run_completion(AsyncDelivery delivery, std::exception_ptr failure,
                          const PythonValueFactory& make_value) noexcept;

// Spawns the operation on the runtime (built here on first use, after the
// caller obtained the operation). No cancellation slot is bound: an operation
// is cancelled only through its own cancel token.
template <class Result>
void spawn_on_async_runtime(asio::awaitable<Result> operation, AsyncDelivery delivery) {
  AsyncRuntime& runtime = async_runtime();
  asio::co_spawn(runtime.executor(), std::move(operation),
                 [delivery = std::move(delivery)](std::exception_ptr failure, Result result) mutable noexcept {
                   async_run_completion(std::move(delivery), std::move(failure),
                                        [&result] { return pybind11::cast(std::move(result)); });
                 });
}

// Schedules drain() on the loop unless it is closed; returns whether it did.
// Any thread; takes the GIL itself. A Python error is cleared and the drain
// dropped; the operation goes on.
bool post_stream_drain_to_loop(const pybind11::object& loop, std::function<void()> drain) noexcept;

// Calls callback(event) on the loop's thread, GIL held. An exception of the
// callback goes to the loop's exception handler, as one of a plain loop
// callback would, and the remaining events are still delivered; Ctrl-C or
// sys.exit in it is thrown on (as error_already_set), as the loop does with
// them.
void call_stream_callback(const pybind11::function& callback, const pybind11::object& loop,
                          const pybind11::object& event);

// Events of one stream waiting for their consumer, in the order they were
// emitted. Engine threads append without the GIL; a drain hands over every
// event queued by then, so the consumer is woken (or the GIL taken) once per
// batch rather than once per event. At most one drain is claimed at a time:
// whoever claims it must see the queue empty before the claim is given up,
// so no event is stranded and no two drains interleave.
template <class Event>
class StreamBatch {
 public:
  // Appends the event; true when no drain was claimed, and the caller now
  // holds the claim.
  bool push_and_claim(Event event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    return claim_locked();
  }
  void push(Event event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  // True when events are queued and the caller now holds the claim.
  bool claim_if_pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !events_.empty() && claim_locked();
  }
  // With the claim held: takes every queued event and gives the claim up, so
  // an event queued after this claims a drain of its own.
  std::vector<Event> take_and_release() {
    std::vector<Event> events;
    std::lock_guard<std::mutex> lock(mutex_);
    events.swap(events_);
    claimed_ = false;
    return events;
  }
  // With the claim held: hands every queued event to deliver, in order,
  // including those queued meanwhile, and gives the claim up once none is
  // left. deliver must not throw.
  // The two buffers change places at every round and keep their capacity, so
  // a stream that delivers a few events at a time allocates nothing once
  // they have grown.
  template <class Deliver>
  void drain_all(Deliver&& deliver) noexcept {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!take_round_locked()) return;
      }
      deliver_round(deliver);
    }
  }
  // claim() and drain_all() in one: false (and nothing delivered) when a
  // drain was claimed already; its holder delivers what is queued.
  template <class Deliver>
  bool claim_and_drain(Deliver&& deliver) noexcept {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!claim_locked()) return false;
      if (!take_round_locked()) return true;
    }
    deliver_round(deliver);
    drain_all(deliver);
    return true;
  }

 private:
  bool claim_locked() {
    if (claimed_) return false;
    claimed_ = true;
    return true;
  }
  // With the claim held and the lock taken: false, and the claim given up,
  // when nothing is queued.
  bool take_round_locked() {
    draining_.swap(events_);
    if (!draining_.empty()) return true;
    claimed_ = false;
    return false;
  }
  template <class Deliver>
  void deliver_round(Deliver& deliver) noexcept {
    for (Event& e : draining_) deliver(std::move(e));
    draining_.clear();
  }

  std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<Event> draining_;  // drain_all's, touched only by the claim's holder
  bool claimed_ = false;         // a drain is pending or running and has not yet emptied the queue
};

// Turns an event into its Python object (GIL held); may consume the event.
template <class Event>
pybind11::object event_to_python(Event&& event) {
  return pybind11::cast(std::move(event));
}

// The events of one stream on their way to the caller's callable, on the
// loop's thread, in order, each as a new Python object. Engine threads call
// take() without the GIL; the first event of a batch schedules one drain on
// the loop, which takes every event queued by then, so the loop is woken once
// per batch and an event that joins a batch costs no GIL. Events for which
// waits() is true (the engine goes straight on from them) schedule nothing
// and leave with the next batch; flush() schedules what is left once the
// stream has ended, before the operation's outcome is scheduled, so every
// event reaches the callable before the result reaches the future. The
// holders release under the GIL, so the stream may be dropped anywhere.
// to_python builds the Python object of an event (by default the binding's
// own cast); an event it cannot convert is dropped.
template <class Event>
class LoopStream : public std::enable_shared_from_this<LoopStream<Event>> {
 public:
  using ToPython = pybind11::object (*)(Event&&);
  using Waits = bool (*)(const Event&);

  // token, when given, is the cancel token of the operation whose events
  // these are: a Ctrl-C or sys.exit in the callback cancels it, and once it
  // is cancelled (by whoever) the stream delivers nothing more, not even the
  // events already on their way to the loop.
  LoopStream(std::shared_ptr<pybind11::function> callback, PyHolder loop, ToPython to_python = &event_to_python<Event>,
             Waits waits = nullptr, std::shared_ptr<CancelToken> token = nullptr)
      : callback_(std::move(callback)),
        loop_(std::move(loop)),
        to_python_(to_python),
        waits_(waits),
        token_(std::move(token)) {}

  // Any thread.
  void take(Event&& event) {
    if (waits_ && waits_(event)) {
      batch_.push(std::move(event));
      return;
    }
    if (batch_.push_and_claim(std::move(event))) post();
  }

  // Once the stream has ended (no take() after it), before its outcome goes
  // to the loop.
  void flush() {
    if (batch_.claim_if_pending()) post();
  }

 private:
  void post() {
    auto self = this->shared_from_this();
    // No drain will come (the loop is closed): the batch is dropped rather
    // than kept growing for the rest of the run.
    if (!post_stream_drain_to_loop(*loop_, [self] { self->drain(); })) batch_.take_and_release();
  }

  // On the loop's thread, GIL held. A Ctrl-C or sys.exit in the callback
  // stops the operation and leaves the drain, so the loop raises it to
  // whoever runs the loop, as it does for any of its callbacks.
  void drain() {
    std::vector<Event> events = batch_.take_and_release();
    for (Event& e : events) {
      if (stopped_ || is_cancelled(token_)) return;
      pybind11::object py_event;
      try {
        py_event = to_python_(std::move(e));
      } catch (...) {
        PyErr_Clear();
        continue;  // an event with no Python form is dropped, as before batching
      }
      try {
        call_stream_callback(*callback_, *loop_, py_event);
      } catch (pybind11::error_already_set&) {
        stopped_ = true;
        if (token_) token_->cancel();
        throw;
      }
    }
  }

  std::shared_ptr<pybind11::function> callback_;
  PyHolder loop_;
  ToPython to_python_;
  Waits waits_;
  std::shared_ptr<CancelToken> token_;
  bool stopped_ = false;  // GIL held
  StreamBatch<Event> batch_;
};

// A stream's event function for an engine that hands events by value.
template <class Event>
std::function<void(Event&&)> stream_event_taker(std::shared_ptr<pybind11::function> callback, PyHolder loop,
                                                pybind11::object (*to_python)(Event&&) = &event_to_python<Event>) {
  auto stream = std::make_shared<LoopStream<Event>>(std::move(callback), std::move(loop), to_python);
  return [stream](Event&& event) { stream->take(std::move(event)); };
}

// The same for an engine that hands events by reference: each is copied.
template <class Event>
std::function<void(const Event&)> stream_event_callback(
    std::shared_ptr<pybind11::function> callback, PyHolder loop,
    pybind11::object (*to_python)(Event&&) = &event_to_python<Event>) {
  return [take = stream_event_taker<Event>(std::move(callback), std::move(loop), to_python)](const Event& event) {
    take(Event(event));
  };
}

// Registers _safe_set_future_result and _safe_set_future_exception.
void register_future_helpers(pybind11::module_& m);

}  // namespace tarvello::pybind
