#include "module/async_runtime.h"

#include <string>
#include <system_error>

#include <pybind11/eval.h>

#include "module/exceptions.h"
#include "module/gil.h"
#include "module/holders.h"

namespace py = pybind11;
using namespace py::literals;

namespace tarvello::pybind {
namespace {

// The worker thread calls into Python for every delivery. It keeps one Python
// thread state for its whole life instead of making and dropping one per
// delivery; the state is given back when the worker stops. Other threads that
// post events keep theirs as they are.
thread_local bool on_runtime_worker = false;

void keep_worker_thread_state() {
  if (on_runtime_worker) keep_python_thread_state();
}

bool is_true(const py::object& value) { return py::cast<bool>(value); }

// The RuntimeError delivered in place of an outcome that could not be turned
// into a Python object. Called inside a catch block, with the GIL held.
py::object undeliverable_outcome_error() {
  std::string reason;
  py::object cause;
  try {
    throw;
  } catch (py::error_already_set& e) {
    cause = python_exception_value(e);
    reason = py::str(cause).cast<std::string>();
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unknown error";
  }
  py::object error = make_python_exception(
      PyExc_RuntimeError,
      ("asynchronous operation finished but its outcome could not be delivered: " + reason).c_str());
  if (cause) PyException_SetCause(error.ptr(), cause.release().ptr());  // steals the reference
  return error;
}

// The module's future setters, kept from their registration at import for
// the life of the process: every awaitable outcome goes through one of them.
// (Set once under the GIL before any outcome can exist; a lazily built static
// could deadlock, its initialiser giving up the GIL while another thread
// waits for it holding the GIL.)
struct FutureSetters {
  py::handle result;
  py::handle exception;
};

FutureSetters future_setters;

// The class of a run's future (see make_async_delivery), made by the first
// awaitable run rather than at import: its caller's running loop has imported
// asyncio already, and a program that never awaits a run does not pay the
// tenth of a second that import costs.
py::handle run_future_type;

// Python, since cancel() must be a method of the future itself: a
// done-callback runs a loop iteration after cancel() has returned, by which
// time the run may have saved a step its caller was told was cancelled.
constexpr const char* run_future_source = R"(
import asyncio

class RunFuture(asyncio.Future):
    """The future of a run: cancelling it stops the run first."""

    _stop_run = None

    def cancel(self, *args, **kwargs):
        stop, self._stop_run = self._stop_run, None
        if stop is not None and not self.done():
            stop()
        return super().cancel(*args, **kwargs)
)";

// Under the GIL, with no C++ static guard: the class statement may give the
// GIL up, and a second caller then builds a class of its own that is dropped.
// (A module that shares this code, the test module, builds its own class.)
py::object run_future_class() {
  if (!run_future_type) {
    py::dict scope;
    scope["__name__"] = "tarvello_engine._tarvello";
    py::exec(run_future_source, scope);
    if (!run_future_type) run_future_type = py::object(scope["RunFuture"]).release();
  }
  return py::reinterpret_borrow<py::object>(run_future_type);
}

void schedule_outcome(const py::object& future, const py::object& loop, const std::exception_ptr& failure,
                      const PythonValueFactory& make_value) {
  if (is_true(loop.attr("is_closed")())) return;
  FutureSetters helpers = future_setters;
  py::object result_setter, exception_setter;
  if (!helpers.result) {
    // A module that shares this code without registering the setters (the
    // test module) looks them up.
    py::module_ module = py::module_::import("tarvello_engine._tarvello");
    result_setter = module.attr("_safe_set_future_result");
    exception_setter = module.attr("_safe_set_future_exception");
    helpers = {result_setter, exception_setter};
  }
  py::handle setter;
  py::object value;
  try {
    if (failure) {
      value = exception_to_python(failure);
      setter = helpers.exception;
    } else {
      value = make_value();
      if (!value) throw py::error_already_set();
      setter = helpers.result;
    }
  } catch (...) {
    // The loop is open and waiting: leaving the future pending would hang the caller.
    value = undeliverable_outcome_error();
    setter = helpers.exception;
  }
  loop.attr("call_soon_threadsafe")(setter, future, value);
}

}  // namespace

// --- runtime ----------------------------------------------------------------

AsyncRuntime::AsyncRuntime() : work_guard_(asio::make_work_guard(context_)) {
  worker_ = std::thread([this] { work(); });
  try {
    add_shutdown_hook([this] { stop(); });
  } catch (...) {
    stop();
    throw;
  }
}

AsyncRuntime::~AsyncRuntime() { stop(); }

void AsyncRuntime::work() noexcept {
  on_runtime_worker = true;
  for (;;) {
    try {
      context_.run();
    } catch (...) {
      // A handler let an exception out; the others still need this thread.
    }
    if (context_.stopped()) break;
  }
  // Left behind, never deleted here: the exit hook releases it with the
  // states of the other threads it stopped.
  drop_python_thread_state();
}

void AsyncRuntime::stop() noexcept {
  // In a forked child the worker and the context's waiters are the parent's:
  // nothing to stop, and no thread to join.
  if (forked_away()) return;
  work_guard_.reset();
  context_.stop();
  if (!worker_.joinable() || worker_.get_id() == std::this_thread::get_id()) return;
  // The worker may be waiting for the GIL to finish a delivery.
  without_gil_if_held([this] { worker_.join(); });
}

AsyncRuntime& async_runtime() {
  // Never destroyed; see AsyncRuntime. A forked child builds its own: the
  // parent's has no worker there.
  static std::mutex* building = [] {
    auto* made = new std::mutex;
    ovra::fork::hold_across_fork(*made);
    return made;
  }();
  static AsyncRuntime* runtime = nullptr;
  std::lock_guard<std::mutex> lock(*building);
  if (runtime == nullptr || runtime->forked_away()) runtime = new AsyncRuntime;
  return *runtime;
}

// --- delivery ---------------------------------------------------------------

AsyncDelivery make_async_delivery(std::function<void()> stop_on_cancel) {
  py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
  py::object future;
  if (stop_on_cancel) {
    future = run_future_class()(py::arg("loop") = loop);
    future.attr("_stop_run") = py::cpp_function([stop = std::move(stop_on_cancel)] {
      try {
        stop();
      } catch (...) {
        // cancel() still cancels; the run's own token has been cancelled first.
      }
    });
  } else {
    future = loop.attr("create_future")();
  }
  AsyncDelivery delivery;
  delivery.future = hold_py(std::move(future));
  delivery.loop = hold_py(std::move(loop));
  return delivery;
}

void deliver_async_outcome(PyHolder future, PyHolder loop, std::exception_ptr failure,
                           const PythonValueFactory& make_value) noexcept {
  bool ran = with_gil_unless_finalizing([&] {
    try {
      keep_worker_thread_state();
      schedule_outcome(*future, *loop, failure, make_value);
    } catch (py::error_already_set&) {
      // Fetched, so already cleared: the outcome is dropped.
    } catch (...) {
      // The interpreter ends this thread: the release's handler parks it.
      if (handling_forced_unwind()) throw;
      // Not a Python error (a result that reads as no boolean, an allocation
      // failure): dropped the same way, the worker goes on.
    }
    PyErr_Clear();
    // Release under this one GIL hold rather than one acquisition each.
    failure = nullptr;
    future.reset();
    loop.reset();
  });
  if (!ran) {
    // The interpreter is finalising: a stored Python error must not be released
    // into it. The holders leak by themselves.
    new std::exception_ptr(std::move(failure));
  }
}

void async_run_completion(AsyncDelivery delivery, std::exception_ptr failure,
                          const PythonValueFactory& make_value) noexcept {
  bool ran = with_gil_unless_finalizing([&] {
    // Nested: the delivery's own hold costs nothing under this one.
    deliver_async_outcome(std::move(delivery.future), std::move(delivery.loop), std::move(failure), make_value);
    delivery.python_keep_alive.clear();
  });
  if (!ran) {
    deliver_async_outcome(std::move(delivery.future), std::move(delivery.loop), std::move(failure), make_value);
    // The Python holders leak by themselves once the interpreter is going.
  }
  try {
    delivery.keep_alive.clear();
  } catch (...) {
    // A destructor that throws must not end the worker.
  }
}

bool post_stream_drain_to_loop(const py::object& loop, std::function<void()> drain) noexcept {
  bool posted = false;
  with_gil_unless_finalizing([&] {
    try {
      keep_worker_thread_state();
      if (is_true(loop.attr("is_closed")())) return;
      loop.attr("call_soon_threadsafe")(py::cpp_function(std::move(drain)));
      posted = true;
    } catch (...) {
      // The interpreter ends this thread: the release's handler parks it.
      if (handling_forced_unwind()) throw;
      // The batch is dropped; the operation goes on.
    }
    PyErr_Clear();
  });
  return posted;
}

void call_stream_callback(const py::function& callback, const py::object& loop, const py::object& event) {
  try {
    call_python(callback, event);
    return;
  } catch (py::error_already_set& error) {
    if (stops_the_program(error)) throw;
    try {
      py::dict context("message"_a = "Exception in stream callback", "exception"_a = error.value());
      loop.attr("call_exception_handler")(context);
    } catch (...) {
      // The handler itself failed: the event is dropped, the stream goes on.
    }
  } catch (...) {
    // No Python error: the event is dropped, the stream goes on.
  }
  PyErr_Clear();
}

void register_future_helpers(py::module_& m) {
  m.def(
      "_safe_set_future_result",
      [](py::object future, py::object value) {
        if (!is_true(future.attr("done")())) future.attr("set_result")(value);
      },
      "future"_a, "value"_a,
      "Internal: cancel-safe peer of Future.set_result. No-op when the future is already done/cancelled "
      "(raised InvalidStateError pre-fix).");
  m.def(
      "_safe_set_future_exception",
      [](py::object future, py::object exception) {
        if (!is_true(future.attr("done")())) future.attr("set_exception")(exception);
      },
      "future"_a, "exception"_a,
      "Internal: cancel-safe peer of Future.set_exception. No-op when the future is already done/cancelled.");
  future_setters = {py::object(m.attr("_safe_set_future_result")).release(),
                    py::object(m.attr("_safe_set_future_exception")).release()};
}

}  // namespace tarvello::pybind
