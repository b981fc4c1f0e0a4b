#pragma once
// Blocking engine calls that Ctrl-C can interrupt. An engine call that waits
// on a peer (an MCP server, an A2A agent) cannot see a signal, and the
// interpreter runs signal handlers only on its main thread, between its own
// steps: a call made there would hold Ctrl-C back until the peer answered or
// the call timed out. So on the main thread the call runs on a blocking-pool
// thread while the caller waits for it, checking for signals; a handler that
// raises ends the wait at once with its exception, and the call is abandoned:
// it finishes on its own, holding what it uses.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "engine/core/base/worker_pool.h"
#include "module/gil.h"
#include "module/holders.h"

namespace tarvello::pybind {

// Runs fn() with the GIL released and returns its result (or rethrows what it
// threw), as without_gil does. On the main thread, a Python signal handler
// that raises meanwhile ends the call with that exception (error_already_set).
// fn runs on another thread then, and may go on after the caller has left:
// it must own everything it uses (copies of the arguments, and in `keep` the
// objects it calls, such as the Python object of the client: held through
// hold_py, whose release takes the GIL). Its result must hold no Python object.
// on_abandon, when given, runs on the caller's thread (GIL held) as the call is
// abandoned: it stops what the call still does (a run's cancel token), so
// nothing of it goes on after the caller has left but its own winding up.
namespace detail {

// What a call handed to a pool thread shares with its caller. The block
// outlives both sides, and its last share may go under the pool's lock: it
// never keeps what the call raised (a Python error, whose release takes the
// GIL). The caller moves the outcome out; an outcome nobody waits for any more
// is dropped where it is made.
template <class Result>
struct InterruptibleCall {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Result> result;
  std::exception_ptr failure;
  bool finished = false;
  // The caller left: a call not yet begun never begins, one under way has its
  // transfer ended, and its outcome is dropped where it is made.
  std::atomic<bool> abandoned{false};
};

// Stage one: hands fn to a thread of the blocking pool's calls lane. False
// when there is none (the process is exiting); fn is then left in `job`.
template <class Result, class Fn>
bool submit_call(std::shared_ptr<InterruptibleCall<Result>> shared, std::shared_ptr<Fn> job,
                 std::shared_ptr<void> keep) {
  auto run = [shared, job, keep = std::move(keep)]() mutable {
    std::optional<Result> result;
    std::exception_ptr failure;
    if (!shared->abandoned.load()) {
      AbandonScope scope(shared->abandoned);
      try {
        result.emplace((*job)());
      } catch (...) {
        failure = std::current_exception();
      }
    }
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (!shared->abandoned.load()) {
        shared->result = std::move(result);
        shared->failure = std::move(failure);
      }
    }
    // What the call used goes before the caller hears of the result, on this
    // thread (the caller waits without the GIL, which the release of a Python
    // object takes): the caller's next step finds the client as it left it,
    // with nothing of the call still holding it.
    job.reset();
    keep.reset();
  };
  // Told once the pool thread is idle again, so that the caller's next call
  // finds that thread free rather than starting another.
  auto finish = [shared] {
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->finished = true;
    }
    shared->done.notify_all();
  };
  try {
    BlockingPool::submit(std::move(run), std::move(finish), BlockingLane::Calls);
  } catch (const std::runtime_error&) {
    return false;
  }
  return true;
}

// Stage two: waits for the call with the GIL released, heeding signals
// (wait_without_gil_interruptibly); false when a signal handler raised.
template <class Result>
bool await_call(InterruptibleCall<Result>& shared) {
  bool first_wait = true;
  return wait_without_gil_interruptibly([&](std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(shared.mutex);
    // A short call (a run of a few quick nodes) ends within the time it
    // would take to put this thread to sleep and wake it: wait awake first.
    if (first_wait) {
      first_wait = false;
      const auto spin_until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      while (!shared.finished && std::chrono::steady_clock::now() < spin_until) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
    }
    return shared.done.wait_for(lock, timeout, [&] { return shared.finished; });
  });
}

// Stage three: the caller leaves. The call is marked abandoned whatever
// happened (an outcome made from now on is dropped); a finished call gives
// its result or rethrows its failure, an interrupted one is abandoned:
// on_abandon stops what it still does, and the signal's error is raised.
template <class Result>
Result leave_call(InterruptibleCall<Result>& shared, bool finished, const std::function<void()>& on_abandon) {
  std::optional<Result> result;
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.abandoned.store(true);
    result = std::move(shared.result);
    failure = std::move(shared.failure);
  }
  if (!finished) {
    pybind11::error_already_set raised;  // taken before on_abandon may run Python
    if (on_abandon) on_abandon();
    throw raised;
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace detail

template <class Fn>
auto call_interruptibly(Fn fn, std::shared_ptr<void> keep, const std::function<void()>& on_abandon = {})
    -> std::invoke_result_t<Fn&> {
  using Result = std::invoke_result_t<Fn&>;
  static_assert(!std::is_void_v<Result>, "call_interruptibly needs a result");
  if (!on_python_main_thread()) return without_gil(fn);
  auto shared = std::make_shared<detail::InterruptibleCall<Result>>();
  auto job = std::make_shared<Fn>(std::move(fn));
  // No pool thread (the process is exiting): the call runs here.
  if (!detail::submit_call(shared, job, std::move(keep))) return without_gil(*job);
  const bool finished = detail::await_call(*shared);
  return detail::leave_call(*shared, finished, on_abandon);
}

// A teardown that may wait on user code or outside the process (joining a
// pool or a host whose threads are inside Python nodes, a server's grace
// period, a closing request) is a wait like any other. Called with the GIL
// held on the main thread, it runs on a thread of the blocking pool while the
// caller waits through the one interruptible wait; a signal handler that
// raises meanwhile ends the wait at once, and the teardown goes on there to
// its end on its own (what it still waits for is abandoned, as a cancelled
// run's remainder is). A teardown runs where nothing may raise (a
// destructor): the handler's error is raised at the caller's next step
// (raise_error_at_next_step). Anywhere else it runs here, with the GIL
// released when held; so too when `may_wait` says it has nothing to wait for
// (which spares the hand-over). An error already on its way is kept as it
// is. `teardown` must own what it tears down and never throw.
void teardown_interruptibly(std::function<void()> teardown, bool may_wait = true) noexcept;

// The Python object of a bound C++ object that Python already holds (the
// self of a method), for `keep`: the call keeps it alive, and with it the
// C++ object, until the call has ended.
template <class T>
std::shared_ptr<void> keep_python_self(T& self) {
  return hold_py(pybind11::cast(&self, pybind11::return_value_policy::reference));
}

}  // namespace tarvello::pybind
