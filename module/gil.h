#pragma once
// The one way the module gives up the GIL, takes it back and keeps a Python
// thread state. Every binding goes through these helpers; none calls
// PyEval_SaveThread, PyGILState_Ensure or pybind11's scoped GIL guards itself.
//
// Taking the GIL back is exit-aware. Once the module's exit hook has stopped
// the module's threads, the interpreter may finalise at any moment; a thread
// that then takes the GIL would be ended by the interpreter with an unwind
// through C++ frames that cannot be unwound (an abort). Such a thread is
// parked for good instead: the process is exiting and it never runs Python
// again. The thread that ran the exit hook (the one that finalises) is never
// parked.
//
// Keeping a thread state: pybind11's scoped acquire on a thread without a
// Python thread state makes one and deletes it again on every call (tens of
// microseconds). Threads that call into Python often (engine workers, the tool
// pool, the asynchronous runtime's worker) keep one for their whole life.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "engine/core/base/forced_unwind.h"

namespace tarvello::pybind {

// --- interpreter lifetime ----------------------------------------------------

// True from the module's exit hook on (after the shutdown hooks ran).
bool python_finalizing() noexcept;

// True once the process is exiting: the atexit handlers are running (the
// shutdown comes after them). A teardown that would wait for busy threads
// leaves them to the shutdown, whose wait is bounded.
bool python_exiting() noexcept;

// Registers work that must finish before the interpreter finalises (stopping
// and joining the module's threads). Hooks run newest first, with the GIL
// released, once every atexit handler has run (see install_exit_hook).
void add_shutdown_hook(std::function<void()> hook);

// Registers the module's atexit hook; called once at import.
void install_exit_hook(pybind11::module_& m);

// How long a shutdown hook waits for a busy kind of thread the module owns
// (engine pools, a program host's schedulers) once their work is cancelled.
// Work ends at its next step, which is quick unless a Python node is busy; a
// thread still inside one then (it may run for minutes) is given up: left to
// itself, it parks when it next needs the GIL.
inline constexpr std::chrono::milliseconds kExitGrace{500};

// Parks the calling thread for good: the process is exiting and the thread
// never runs again. Its stack, and every object on it, stays as it is.
[[noreturn]] void park_for_exit() noexcept;

// Called first inside a catch (...): parks the thread when what the handler
// caught is the unwind that ends it (see engine/core/base/forced_unwind.h), so
// the handler goes on only for C++ exceptions.
inline void park_if_forced_unwind() noexcept {
  if (handling_forced_unwind()) park_for_exit();
}

// --- giving the GIL up --------------------------------------------------------

// Takes the GIL back for a thread that released it with PyEval_SaveThread, or
// parks the thread for good once the interpreter is shutting down.
void restore_thread_or_park(PyThreadState* state) noexcept;

// Releases the GIL for its scope and takes it back exit-aware. Call with the
// GIL held. Usable as a pybind11 call guard. Both ends are compiled in
// module/gil.cpp only, the one unit that calls the interpreter for the GIL.
class GilRelease {
 public:
  GilRelease();
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Runs fn with the GIL released, on this thread; takes the GIL back as above.
// A result is built before the GIL comes back, so it must hold no Python
// object.
template <class Fn>
auto without_gil(Fn&& fn) -> decltype(fn()) {
  GilRelease nogil;
  return fn();
}

// Runs fn with the GIL released when this thread holds it, else as it is: for
// joins and teardowns that may run on a Python thread or on a foreign one.
template <class Fn>
void without_gil_if_held(Fn&& fn) {
  if (Py_IsInitialized() && PyGILState_Check()) {
    GilRelease nogil;
    fn();
  } else {
    fn();
  }
}

// How often a wait on the main thread looks for signals that came meanwhile:
// often enough that Ctrl-C feels immediate, rarely enough to cost nothing.
inline constexpr std::chrono::milliseconds kSignalPoll{20};

// Waits with the GIL released (call with it held) until wait_some, which
// waits at most the time it is given, returns true. On the main thread,
// where Python runs its signal handlers, the wait takes the GIL back every
// kSignalPoll to run the handlers of signals that came meanwhile, and once
// more when the wait is over; when one raises (Ctrl-C's KeyboardInterrupt),
// the wait ends at once and returns false with that error pending, so a
// signal that came during the call is raised by the call. Elsewhere it just
// waits and returns true.
bool wait_without_gil_interruptibly(const std::function<bool(std::chrono::milliseconds)>& wait_some);

// Moves the error being raised (a signal handler's KeyboardInterrupt) to be
// raised again as soon as the interpreter next looks for pending work on the
// main thread, at the caller's next step: for a wait that a signal ended where
// nothing may raise (a teardown in a destructor). GIL held; clears the error.
void raise_error_at_next_step() noexcept;

// Lets the waits that keep the GIL (a SQLite store's wait for another
// connection's lock, on the caller's thread) heed Ctrl-C as the waits above
// do: on the main thread, with the GIL held, wait_interrupted() runs the
// handlers of signals that came meanwhile, and one that raises ends the wait.
// Its error is kept for the call's thread and raised in place of the failure
// the given-up wait makes the call throw. Called once at import, after every
// other exception translator is registered (this one is tried first).
void install_wait_interruption();

// True on the interpreter's main thread (the one that runs signal handlers),
// whichever thread imported the module: the one test of "the main thread"
// every interruptible wait makes.
bool on_python_main_thread() noexcept;

// --- taking the GIL -----------------------------------------------------------

// Holds the GIL for its scope, on any thread (one Python has never seen gets a
// thread state for the scope, unless it keeps one). Nested holds are cheap.
// Once the interpreter is shutting down, a thread that does not hold the GIL
// already is parked for good instead of taking it. Should the interpreter end
// the thread inside the scope by a call that is not guarded (see below), the
// hold parks the thread rather than give up a GIL it no longer holds.
class GilHold {
 public:
  GilHold();
  ~GilHold();
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  // The thread's own state, when the hold took the GIL back for it.
  PyThreadState* restored_ = nullptr;
  // A state made for the scope, for a thread that has none.
  std::optional<pybind11::gil_scoped_acquire> made_;
};

// Runs fn with the GIL held unless the interpreter is shutting down; returns
// whether it ran. Never parks and never throws (an exception fn throws is
// dropped): for releases of Python objects from any thread, which may leak
// at exit rather than wait.
bool with_gil_unless_finalizing(const std::function<void()>& fn) noexcept;

// --- calls into Python that the interpreter may end --------------------------
//
// Python code gives the GIL up now and then and takes it back. Once the
// interpreter has begun to finalise, a thread other than the finalising one
// that takes the GIL back is ended by the interpreter: it unwinds the thread
// (abi::__forced_unwind) through every frame on it. That unwinding must not
// run the destructors of Python objects (the thread no longer holds the GIL),
// must not release a GIL the thread does not hold, and must not be swallowed
// by a catch (...), which aborts the process. So every call from a thread that
// may be running when the process exits (engine threads, blocking runs, node
// factories, hooks) goes through these helpers: they catch the unwinding in
// the innermost frame, right around the raw C API call, and park the thread
// there for good.

// Runs fn, with the GIL held, and returns what it returns; an interpreter
// ending the thread inside fn parks it instead. fn must own no Python object
// (raw C API calls on borrowed pointers only): nothing between the call into
// Python and this frame may have a destructor that touches Python.
template <class Fn>
decltype(auto) unwind_guarded(Fn&& fn) {
  try {
    return fn();
  } catch (...) {
    park_if_forced_unwind();
    throw;
  }
}

// --- what a callback returns ---------------------------------------------------
//
// The module awaits no callback's result: a hook, a reducer, a condition, a
// tool gate, a stream or provider-event callback, a node's run, a tool's
// execute, a store's method each must return its answer. One that returns an
// awaitable instead (what an async def returns) has not run: its body waits
// in a coroutine nothing will ever await. That is a failure of the callback,
// never a success taken on trust: every call into Python whose result is not
// awaited passes the result through this rule (call_python does), which
// closes the awaitable (so Python does not warn later, somewhere unrelated,
// that it was never awaited) and raises TypeError naming the callback. Each
// caller then handles it as any error its callback raised: a fail-closed hook
// blocks, a reducer fails its step, a stream callback's error is reported.

// A coroutine, or any other awaitable. GIL held.
inline bool is_awaitable(PyObject* obj) noexcept {
  PyAsyncMethods* async = Py_TYPE(obj)->tp_as_async;
  return async != nullptr && async->am_await != nullptr;
}

// The refusal of an awaitable a callback returned: a TypeError, pending in the
// error's own keeping as any error_already_set; a caller that words the
// refusal its own way catches this first.
class AwaitableReturned : public pybind11::error_already_set {
 public:
  // Takes the pending TypeError.
  explicit AwaitableReturned(std::string returned) : returned_(std::move(returned)) {}
  // What the callback returned, as a message says it: "a coroutine", or "an
  // awaitable (Future)".
  const std::string& returned() const noexcept { return returned_; }

 private:
  std::string returned_;
};

namespace detail {
// callable(*args), guarded as above; args is a tuple. Throws
// error_already_set on a Python error, AwaitableReturned for an awaitable.
pybind11::object call_guarded(pybind11::handle callable, pybind11::handle args);
pybind11::object getattr_guarded(pybind11::handle obj, const char* name);
// Closes the awaitable result (owned) that callable returned and throws
// AwaitableReturned naming callable.
[[noreturn]] void refuse_awaitable(pybind11::object result, pybind11::handle callable);
}  // namespace detail

// The rule above for a result got otherwise than by call_python (a raw call
// on a hot path): returns it when it is no awaitable. GIL held.
inline pybind11::object not_awaitable(pybind11::object result, pybind11::handle callable) {
  if (is_awaitable(result.ptr())) detail::refuse_awaitable(std::move(result), callable);
  return result;
}

// callable(*args) with the GIL held, guarded as above; the result passes the
// rule above.
template <class... Args>
pybind11::object call_python(pybind11::handle callable, Args&&... args) {
  pybind11::tuple packed = pybind11::make_tuple(std::forward<Args>(args)...);
  return detail::call_guarded(callable, packed);
}

// obj.name(*args) with the GIL held, guarded as above (the attribute lookup
// may run Python code too).
template <class... Args>
pybind11::object call_python_method(pybind11::handle obj, const char* name, Args&&... args) {
  pybind11::object method = detail::getattr_guarded(obj, name);
  return call_python(method, std::forward<Args>(args)...);
}

// obj.<name>(arg) with the GIL held, guarded as above, without the bound
// method object and the argument tuple the call above makes; `name` is a str
// the caller keeps (interned, so that the attribute look-up compares it by
// address).
pybind11::object call_python_method(pybind11::handle obj, pybind11::handle name, pybind11::handle arg);

// --- a thread state for a thread's life ---------------------------------------
//
// Neither end takes the GIL. A pool of hundreds of threads that each took it
// to make or delete their state would queue them up behind one another (each
// hand-over of the GIL costs a thread switch, often the interpreter's switch
// interval): seconds for a few hundred threads. A state is made without the
// GIL, and a thread that ends leaves its state behind; whoever saw the threads
// end releases every state left behind in one GIL hold.

// Gives the calling thread (one the module owns) a Python thread state that
// outlives the current GIL hold: the one the hold made for its scope, or,
// without the GIL, one made without taking it. Does nothing when the thread
// keeps one already, or once the interpreter is shutting down.
void keep_python_thread_state();

// Leaves the state kept by keep_python_thread_state behind for
// release_retired_thread_states. Call from the thread that kept it, as its
// last call into this module: it must not call into Python afterwards. Never
// takes the GIL.
void drop_python_thread_state() noexcept;

// Clears and deletes, in one GIL hold, every state threads left behind. Call
// once they have ended (after joining them), from any thread, with or without
// the GIL; or, without the GIL, as the last act of a thread that ends on its
// own after leaving its state behind (it then releases its own state too).
// Once the interpreter is shutting down the states are left to its teardown.
void release_retired_thread_states() noexcept;

}  // namespace tarvello::pybind
