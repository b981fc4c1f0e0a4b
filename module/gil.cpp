#include "module/gil.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/core/base/worker_pool.h"
#include "module/interruptible_call.h"
#include "sdk/core/fork.h"

namespace py = pybind11;

namespace tarvello::pybind {
namespace {

// Never destroyed: threads may still consult it while the process exits.
// The flag and the count are atomics so that taking the GIL costs no lock: a
// thread counts itself in before it looks at `finalizing`, and the exit hook
// sets `finalizing` before it looks at the count, so one of the two always
// sees the other.
struct Lifetime {
  std::mutex mutex;  // guards `hooks`; pairs the exit hook's wait with its wake-up
  std::condition_variable idle;
  std::atomic<bool> finalizing{false};
  std::atomic<bool> exiting{false};       // the exit hook has begun
  std::atomic<bool> atexit_began{false};  // the module's atexit callback ran: the exit's handlers are running
  std::atomic<int> in_flight{0};          // threads that passed the check and are taking the GIL
  std::vector<std::function<void()>> hooks;
};

Lifetime& lifetime() {
  static Lifetime* state = new Lifetime;
  return *state;
}

// States of threads that ended (or are ending), still linked into the
// interpreter; never destroyed, like the lifetime state.
struct Retired {
  std::mutex mutex;
  std::vector<PyThreadState*> states;
};

Retired& retired() {
  static Retired* r = new Retired;
  return *r;
}

// Set on the thread that runs the exit hook: the interpreter finalises on it,
// so it may always take the GIL back.
thread_local bool finalizing_thread = false;

void leave_taking() noexcept {
  auto& l = lifetime();
  if (l.in_flight.fetch_sub(1) == 1 && l.finalizing.load()) {
    std::lock_guard<std::mutex> lock(l.mutex);
    l.idle.notify_all();
  }
}

// Counts the calling thread as taking the GIL, so the exit hook lets it
// through before it declares the interpreter finalising. Once the interpreter
// is finalising: parks the thread for good when park is set, else returns
// false.
bool enter_taking(bool park) {
  auto& l = lifetime();
  l.in_flight.fetch_add(1);
  if (!l.finalizing.load() || finalizing_thread) return true;
  leave_taking();
  if (!park) return false;
  park_for_exit();
}

void run_exit_hooks() {
  auto& state = lifetime();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    hooks.swap(state.hooks);
  }
  // The main thread takes the GIL back plainly: it is the one finalising.
  finalizing_thread = true;
  state.exiting.store(true);
  PyThreadState* main_state = PyEval_SaveThread();
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
      // A failing shutdown step must not stop the others.
    }
  }
  // States of the threads the hooks ended, while the GIL can still be taken.
  release_retired_thread_states();
  // From here on, threads without the GIL leak what they release and park
  // instead of taking it. Acquisitions already under way are let through.
  {
    std::unique_lock<std::mutex> lock(state.mutex);
    state.finalizing.store(true);
    state.idle.wait(lock, [&] { return state.in_flight.load() == 0; });
  }
  PyEval_RestoreThread(main_state);
}

// The state keep_python_thread_state made for this thread, and the one that
// drop_python_thread_state left behind, until it is released.
thread_local PyThreadState* kept_state = nullptr;
thread_local PyThreadState* left_behind = nullptr;

}  // namespace

// --- interpreter lifetime ----------------------------------------------------

namespace {

// The interpreter's own finalisation (set once the atexit callbacks are done).
bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Whether the process is exiting: the threading module has stopped the main
// thread (it does so once the other threads that are not daemons have ended,
// just before the atexit callbacks). An early atexit._clear() is no exit.
bool main_thread_stopped() {
  return !py::module_::import("threading").attr("main_thread")().attr("is_alive")().cast<bool>();
}

}  // namespace

bool python_finalizing() noexcept { return lifetime().finalizing.load() || interpreter_finalizing(); }

bool python_exiting() noexcept { return lifetime().atexit_began.load() || python_finalizing(); }

void add_shutdown_hook(std::function<void()> hook) {
  auto& state = lifetime();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.hooks.push_back(std::move(hook));
}

namespace {
// The ident of the interpreter's main thread, read at import.
std::atomic<unsigned long> main_thread_ident{0};
}  // namespace

namespace {

int register_exit_callback(void* = nullptr);

// A forked child has only the thread that forked, which holds the GIL (the
// interpreter forks with it held):
// - it is the child's main thread (Python runs signal handlers there), even
//   when the parent's was another;
// - the parent's threads that were taking the GIL at the fork never finish
//   taking it: the child's exit, which waits for those under way, must not
//   count them;
// - the interpreter deletes the parent threads' states in the child: those
//   they left behind are not the child's to release.
// The locks of both lists are taken around the fork.
void forget_parent_threads_in_forked_child() {
  auto& l = lifetime();
  ovra::fork::hold_across_fork(l.mutex);
  ovra::fork::hold_across_fork(retired().mutex);
  ovra::fork::on_fork(nullptr, nullptr, [] {
    main_thread_ident = PyThread_get_thread_ident();
    lifetime().in_flight.store(0);
    retired().states.clear();
  });
}

// The atexit callback's argument: released once every callback has run, at
// the exit, when it runs the shutdown. An early atexit._clear() (or
// _run_exitfuncs()) releases it too, while the main thread still runs: that
// is no exit, and the callback is registered again once the clearing is over
// (from inside it, the new one would be cleared at once), so the real exit
// still runs the shutdown.
void exit_capsule_released(void*) {
  try {
    if (main_thread_stopped()) {
      run_exit_hooks();
      return;
    }
  } catch (...) {
    PyErr_Clear();  // the exit goes on; threads then park at finalisation
    return;
  }
  // Fails only with the interpreter's queue of pending calls full.
  Py_AddPendingCall(&register_exit_callback, nullptr);
}

// The shutdown runs when the interpreter is about to finalise, after every
// atexit callback, whenever registered (a user's handler registered before
// this import included, which may still join a thread in the middle of a
// run, or start one): the atexit module drops the arguments of its callbacks
// only once all of them have run, and this one's argument ends the module's
// threads as it goes. The callback itself only says that the handlers of the
// exit are running: a teardown they cause (a host dropped) leaves busy
// threads to the bounded shutdown. GIL held.
int register_exit_callback(void*) {
  try {
    py::capsule at_finalisation(static_cast<void*>(&lifetime()), &exit_capsule_released);
    py::module_::import("atexit").attr("register")(py::cpp_function([](const py::object&) {
                                                     if (main_thread_stopped()) lifetime().atexit_began.store(true);
                                                   }),
                                                   at_finalisation);
  } catch (py::error_already_set&) {
    PyErr_Clear();  // no atexit module any more: the interpreter is going
  }
  return 0;
}

}  // namespace

void install_exit_hook(py::module_& m) {
  register_exit_callback();
  main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  forget_parent_threads_in_forked_child();
}

bool on_python_main_thread() noexcept {
  unsigned long main = main_thread_ident.load();
  return main != 0 && PyThread_get_thread_ident() == main;
}

bool wait_without_gil_interruptibly(const std::function<bool(std::chrono::milliseconds)>& wait_some) {
  constexpr std::chrono::milliseconds kPlainWait{1000};
  const bool checks_signals = on_python_main_thread();
  bool raised = false;
  {
    GilRelease nogil;
    while (!wait_some(checks_signals ? kSignalPoll : kPlainWait)) {
      if (!checks_signals || python_finalizing()) continue;
      GilHold gil;
      if (PyErr_CheckSignals() != 0) {
        raised = true;
        break;
      }
    }
  }
  // A signal that came while the call was ending is the call's to deliver:
  // raised later, it would land in whatever the caller runs next (even in the
  // matching of an error the call raised), past the caller's own handler.
  if (!raised && checks_signals && !python_finalizing() && PyErr_CheckSignals() != 0) raised = true;
  return !raised;
}

namespace {

// An error taken out of the interpreter's indicator, until it is raised again.
// The error of a signal handler that raised inside a wait that keeps the
// GIL is kept so until the call that waited raises it (main thread only).
struct RaisedInWait {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};

// Errors raise_error_at_next_step keeps until the interpreter asks for them.
// GIL held.
std::vector<RaisedInWait>* kept_for_next_step = new std::vector<RaisedInWait>;

int raise_kept_error(void*) {
  if (kept_for_next_step->empty()) return 0;
  RaisedInWait error = kept_for_next_step->front();
  kept_for_next_step->erase(kept_for_next_step->begin());
  PyErr_Restore(error.type, error.value, error.traceback);
  return -1;
}

}  // namespace

void raise_error_at_next_step() noexcept {
  RaisedInWait error;
  PyErr_Fetch(&error.type, &error.value, &error.traceback);
  if (error.type == nullptr) return;
  try {
    kept_for_next_step->push_back(error);
  } catch (...) {
    PyErr_Restore(error.type, error.value, error.traceback);
    PyErr_WriteUnraisable(nullptr);
    return;
  }
  // Should the interpreter's queue of pending calls be full, the error waits
  // for the next one made here.
  Py_AddPendingCall(&raise_kept_error, nullptr);
}

namespace {

thread_local RaisedInWait raised_in_wait;

bool signal_raised_in_wait() noexcept {
  if (raised_in_wait.type != nullptr) return true;  // still to be raised: every wait of the call gives up
  if (!on_python_main_thread() || python_finalizing() || !Py_IsInitialized()) return false;
  // A wait made without the GIL (a blocking run's save, called in place)
  // takes it for the look.
  auto look = [] {
    if (PyErr_Occurred() != nullptr) return false;  // an error on its way already: leave it alone
    if (PyErr_CheckSignals() == 0) return false;
    PyErr_Fetch(&raised_in_wait.type, &raised_in_wait.value, &raised_in_wait.traceback);
    return raised_in_wait.type != nullptr;
  };
  if (PyGILState_Check()) return look();
  try {
    GilHold gil;
    return look();
  } catch (...) {
    return false;
  }
}

}  // namespace

void teardown_interruptibly(std::function<void()> teardown, bool may_wait) noexcept {
  auto run_here = [&] {
    try {
      without_gil_if_held(teardown);
    } catch (...) {
      park_if_forced_unwind();
    }
  };
  if (!may_wait || !Py_IsInitialized() || !PyGILState_Check() || !on_python_main_thread() || python_finalizing())
    return run_here();
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  };
  std::shared_ptr<Shared> shared;
  try {
    shared = std::make_shared<Shared>();
    BlockingPool::submit(
        [teardown, shared] {
          try {
            teardown();
          } catch (...) {
          }
          {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->done = true;
          }
          shared->done_cv.notify_all();
        },
        nullptr, BlockingLane::Calls);
  } catch (...) {
    return run_here();  // no pool thread (the process is exiting): here, as before
  }
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  const bool finished = wait_without_gil_interruptibly([&](std::chrono::milliseconds most) {
    std::unique_lock<std::mutex> lock(shared->mutex);
    return shared->done_cv.wait_for(lock, most, [&] { return shared->done; });
  });
  if (!finished) raise_error_at_next_step();
  PyErr_Restore(type, value, traceback);
}

void install_wait_interruption() {
  set_wait_interruption_check(&signal_raised_in_wait);
  py::register_exception_translator([](std::exception_ptr failure) {
    if (raised_in_wait.type == nullptr) std::rethrow_exception(failure);
    // The wait gave up for the signal: the call raises the handler's error
    // (KeyboardInterrupt), not the engine's "database is locked".
    PyErr_Restore(std::exchange(raised_in_wait.type, nullptr), std::exchange(raised_in_wait.value, nullptr),
                  std::exchange(raised_in_wait.traceback, nullptr));
  });
}

void park_for_exit() noexcept {
  // The process is exiting; this thread never runs again. Its own mutex and
  // condition variable, never destroyed and never signalled.
  static std::mutex* mutex = new std::mutex;
  static std::condition_variable* never = new std::condition_variable;
  std::unique_lock<std::mutex> lock(*mutex);
  for (;;) never->wait(lock);
}

// --- giving the GIL up --------------------------------------------------------

void restore_thread_or_park(PyThreadState* state) noexcept {
  // A Python thread still running at exit is a daemon thread, frozen once the
  // interpreter finalises. One coming back from a call the exit hook ended (a
  // run it cancelled, a request to a server it stopped) is parked now rather
  // than handed that ending to raise in the user's code meanwhile. The
  // module's own threads (a node calling out) finish their work.
  if (lifetime().exiting.load() && !finalizing_thread && kept_state == nullptr) park_for_exit();
  enter_taking(/*park=*/true);
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    // The interpreter ended this thread as it took the GIL back (it began to
    // finalise meanwhile): the thread parks here, as it would have.
    park_for_exit();
  }
  leave_taking();
}

GilRelease::GilRelease() : state_(PyEval_SaveThread()) {}

GilRelease::~GilRelease() { restore_thread_or_park(state_); }

// --- taking the GIL -----------------------------------------------------------

GilHold::GilHold() {
  // The state Python knows this thread by (its own, a kept one or an
  // enclosing scope's), if any.
  PyThreadState* own = PyGILState_GetThisThreadState();
  if (own && own == _PyThreadState_UncheckedGet()) return;  // nested: this thread holds the GIL already
  enter_taking(/*park=*/true);
  // A known thread takes the GIL back with its state; pybind11's acquisition,
  // which would find the same state, is needed only to make one.
  if (own) {
    PyEval_RestoreThread(own);
    restored_ = own;
  } else {
    try {
      made_.emplace();
    } catch (...) {
      leave_taking();
      throw;
    }
  }
  leave_taking();
}

GilHold::~GilHold() {
  // Unwound by the interpreter inside the scope: the thread lost the GIL
  // while finalisation began. Releasing it now would release another
  // thread's GIL.
  if (restored_) {
    // The state this hold took the GIL back with must still be the one
    // running (the cheap form of the check below).
    if (_PyThreadState_UncheckedGet() != restored_) park_for_exit();
    PyEval_SaveThread();
    return;
  }
  if (!PyGILState_Check()) park_for_exit();
}

bool with_gil_unless_finalizing(const std::function<void()>& fn) noexcept {
  if (Py_IsInitialized() && PyGILState_Check()) {
    // This thread holds the GIL already (also during finalisation itself).
    try {
      fn();
    } catch (...) {
      park_if_forced_unwind();
    }
    return true;
  }
  if (!Py_IsInitialized() || !enter_taking(/*park=*/false)) return false;
  try {
    py::gil_scoped_acquire gil;
    leave_taking();
    try {
      fn();
    } catch (...) {
      park_if_forced_unwind();  // before the hold would give up a GIL it lost
    }
  } catch (...) {
    // The thread state could not be made: nothing ran.
    leave_taking();
    return false;
  }
  return true;
}

// --- a thread state for a thread's life ---------------------------------------

void keep_python_thread_state() {
  if (kept_state || !Py_IsInitialized()) return;
  if (PyThreadState* own = PyGILState_GetThisThreadState()) {
    // Called inside a GIL hold that made a state for its scope: from now on
    // that state outlives the hold (the count the GIL-state functions keep).
    if (own == _PyThreadState_UncheckedGet()) {
      ++own->gilstate_counter;
      kept_state = own;
    }
    return;
  }
  if (!enter_taking(/*park=*/false)) return;
  struct Leave {
    ~Leave() { leave_taking(); }
  } leave;
  // Made without the GIL (the interpreter allows it): the new state is this
  // thread's own from now on (the GIL-state functions find it, and never
  // delete it), and it is not current until a hold takes the GIL with it.
  kept_state = PyThreadState_New(PyInterpreterState_Main());
}

void drop_python_thread_state() noexcept {
  PyThreadState* state = kept_state;
  if (!state) return;
  kept_state = nullptr;
  // Once the interpreter is shutting down, its teardown deletes the state.
  if (python_finalizing()) return;
  try {
    std::lock_guard<std::mutex> lock(retired().mutex);
    retired().states.push_back(state);
    left_behind = state;
  } catch (...) {
    // No memory to remember it: the state stays linked in the interpreter,
    // whose teardown deletes it.
  }
}

namespace {

// Clearing may run Python code (a thread's locals going away); deleting a
// state that is not the current one needs nothing more. GIL held.
void release_states(const std::vector<PyThreadState*>& states) {
  for (PyThreadState* state : states) {
    PyThreadState_Clear(state);
    PyThreadState_Delete(state);
  }
}

// A thread that ends on its own and releases what was left behind: the GIL-
// state functions still find its own state for it, so it takes the GIL with
// that state one last time and deletes it as the current one. Without the GIL.
void release_with_own_state(PyThreadState* own, const std::vector<PyThreadState*>& others) noexcept {
  if (!enter_taking(/*park=*/false)) return;  // left to the interpreter's teardown
  PyEval_RestoreThread(own);
  leave_taking();
  try {
    release_states(others);
    PyThreadState_Clear(own);
  } catch (abi::__forced_unwind&) {
    park_for_exit();  // the interpreter ended this thread inside Python code
  }
  PyThreadState_DeleteCurrent();
}

}  // namespace

void release_retired_thread_states() noexcept {
  PyThreadState* own = std::exchange(left_behind, nullptr);
  std::vector<PyThreadState*> states;
  bool own_taken = false;
  {
    std::lock_guard<std::mutex> lock(retired().mutex);
    states.swap(retired().states);
    if (own) {
      auto it = std::find(states.begin(), states.end(), own);
      own_taken = it != states.end();
      if (own_taken) states.erase(it);
    }
  }
  if (!Py_IsInitialized()) return;
  if (own_taken) return release_with_own_state(own, states);
  if (own) {
    // Another thread is releasing this thread's state: the GIL-state
    // functions would find it for this thread, so this thread must not
    // touch Python again. The others wait for the next release.
    try {
      std::lock_guard<std::mutex> lock(retired().mutex);
      retired().states.insert(retired().states.end(), states.begin(), states.end());
    } catch (...) {
      // Left to the interpreter's teardown.
    }
    return;
  }
  if (states.empty()) return;
  with_gil_unless_finalizing([&] { release_states(states); });
}

// --- calls into Python that the interpreter may end -----------------------------

namespace detail {

py::object call_guarded(py::handle callable, py::handle args) {
  PyObject* result = unwind_guarded([&] { return PyObject_Call(callable.ptr(), args.ptr(), nullptr); });
  if (!result) throw py::error_already_set();
  return not_awaitable(py::reinterpret_steal<py::object>(result), callable);
}

namespace {

// How a message names a callable: its qualified name (a bound method's
// "Class.method"), else that of its type; "" when neither can be read.
std::string callable_name(py::handle callable) {
  for (py::handle named : {callable, py::handle(reinterpret_cast<PyObject*>(Py_TYPE(callable.ptr())))}) {
    PyObject* name = unwind_guarded([&] { return PyObject_GetAttrString(named.ptr(), "__qualname__"); });
    if (name && PyUnicode_Check(name)) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(name, &size);
      std::string out = text ? std::string(text, static_cast<std::size_t>(size)) : std::string();
      Py_DECREF(name);
      PyErr_Clear();
      if (!out.empty()) return out;
      continue;
    }
    Py_XDECREF(name);
    PyErr_Clear();
  }
  return std::string();
}

}  // namespace

void refuse_awaitable(py::object result, py::handle callable) {
  const bool coroutine = PyCoro_CheckExact(result.ptr());
  const std::string returned =
      coroutine ? std::string("a coroutine") : "an awaitable (" + std::string(Py_TYPE(result.ptr())->tp_name) + ")";
  // Never awaited: closed now, so that Python does not warn about it later.
  // Whatever closing it raises is the awaitable's, not the caller's.
  PyObject* close = unwind_guarded([&] { return PyObject_GetAttrString(result.ptr(), "close"); });
  if (close) {
    PyObject* closed = unwind_guarded([&] { return PyObject_CallNoArgs(close); });
    Py_XDECREF(closed);
    Py_DECREF(close);
  }
  PyErr_Clear();
  result = py::object();
  const std::string name = callable_name(callable);
  const std::string message = (name.empty() ? std::string("a callback") : name) + " returned " + returned +
                              ", which nothing awaits here: none of its body ran (it must be a plain function, def "
                              "rather than async def, that returns its answer)";
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw AwaitableReturned(returned);
}

py::object getattr_guarded(py::handle obj, const char* name) {
  PyObject* result = unwind_guarded([&] { return PyObject_GetAttrString(obj.ptr(), name); });
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace detail

py::object call_python_method(py::handle obj, py::handle name, py::handle arg) {
  // Room before the arguments, which the call may borrow to put a bound
  // method's self there.
  PyObject* args[3] = {nullptr, obj.ptr(), arg.ptr()};
  PyObject* result = unwind_guarded(
      [&] { return PyObject_VectorcallMethod(name.ptr(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr); });
  if (!result) throw py::error_already_set();
  py::object out = py::reinterpret_steal<py::object>(result);
  if (!is_awaitable(out.ptr())) return out;
  // Only now is the bound method made, for the message to name it.
  PyObject* method = unwind_guarded([&] { return PyObject_GetAttr(obj.ptr(), name.ptr()); });
  if (!method) PyErr_Clear();
  py::object named = method ? py::reinterpret_steal<py::object>(method) : py::reinterpret_borrow<py::object>(obj);
  return not_awaitable(std::move(out), named);
}

}  // namespace tarvello::pybind
