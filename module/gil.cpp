#include "module/gil.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/core/base/worker_pool.h"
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

void install_exit_hook(py::module_& m) {
  // The shutdown runs when the interpreter is about to finalise, after every
  // atexit callback, whenever registered (a user's handler registered before
  // this import included, which may still join a thread in the middle of a
  // run, or start one): the atexit module drops the arguments of its
  // callbacks only once all of them have run, and this one's argument ends
  // the module's threads as it goes.
  py::capsule at_finalisation(static_cast<void*>(&lifetime()), [](void*) {
    try {
      if (main_thread_stopped()) run_exit_hooks();
    } catch (...) {
      PyErr_Clear();  // the exit goes on; threads then park at finalisation
    }
  });
  // The callback itself only says that the handlers are running: a teardown
  // they cause (a host dropped) leaves busy threads to the bounded shutdown.
  py::module_::import("atexit").attr("register")(
      py::cpp_function([](const py::object&) { lifetime().atexit_began.store(true); }), at_finalisation);
  main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  // In a process forked from a thread other than the main one, the forking
  // thread is the child's main thread (Python runs signal handlers there).
  ovra::fork::on_fork(nullptr, nullptr, [] { main_thread_ident = PyThread_get_thread_ident(); });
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

// The error of a signal handler that raised inside a wait that keeps the
// GIL, until the call that waited raises it. Main thread only.
struct RaisedInWait {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};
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

namespace {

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

}  // namespace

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
  return py::reinterpret_steal<py::object>(result);
}

py::object getattr_guarded(py::handle obj, const char* name) {
  PyObject* result = unwind_guarded([&] { return PyObject_GetAttrString(obj.ptr(), name); });
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace detail

}  // namespace tarvello::pybind
