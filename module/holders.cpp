#include "module/holders.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace py = pybind11;

namespace tarvello::pybind {
namespace {

// Never destroyed: threads may still consult them while the process exits.
struct Lifetime {
  std::mutex mutex;
  std::condition_variable idle;
  bool finalizing = false;
  int in_flight = 0;  // releases that passed the check and are taking the GIL
  std::vector<std::function<void()>> hooks;
};

Lifetime& lifetime() {
  static Lifetime* state = new Lifetime;
  return *state;
}

void run_exit_hooks() {
  auto& state = lifetime();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    hooks.swap(state.hooks);
  }
  py::gil_scoped_release nogil;
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
      // A failing shutdown step must not stop the others.
    }
  }
  // From here on, threads without the GIL leak what they release. Releases
  // already under way are let through first.
  std::unique_lock<std::mutex> lock(state.mutex);
  state.finalizing = true;
  state.idle.wait(lock, [&] { return state.in_flight == 0; });
}

}  // namespace

bool python_finalizing() noexcept {
  auto& state = lifetime();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.finalizing;
}

bool with_gil_unless_finalizing(const std::function<void()>& fn) noexcept {
  if (Py_IsInitialized() && PyGILState_Check()) {
    // This thread holds the GIL already (also during finalisation itself).
    try {
      fn();
    } catch (...) {
    }
    return true;
  }
  auto& state = lifetime();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.finalizing || !Py_IsInitialized()) return false;
    ++state.in_flight;
  }
  try {
    py::gil_scoped_acquire gil;
    fn();
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    --state.in_flight;
  }
  state.idle.notify_all();
  return true;
}

void restore_thread_or_park(PyThreadState* state) noexcept {
  auto& l = lifetime();
  {
    std::unique_lock<std::mutex> lock(l.mutex);
    if (l.finalizing) {
      // The process is exiting; this thread never runs Python again.
      for (;;) l.idle.wait(lock);
    }
    // Counted like a holder release, so the exit hook lets it through before
    // it declares the interpreter finalising.
    ++l.in_flight;
  }
  PyEval_RestoreThread(state);
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    --l.in_flight;
  }
  l.idle.notify_all();
}

void add_shutdown_hook(std::function<void()> hook) {
  auto& state = lifetime();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.hooks.push_back(std::move(hook));
}

void install_exit_hook(py::module_& m) {
  py::module_::import("atexit").attr("register")(py::cpp_function(&run_exit_hooks));
}

}  // namespace tarvello::pybind
