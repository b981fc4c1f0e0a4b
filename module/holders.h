#pragma once
// Shared ownership of Python objects for engine threads. The last owner may go
// away on any thread; the final release takes the GIL itself, and once the
// interpreter is shutting down a release from a thread without the GIL leaks
// the object instead of touching the interpreter.
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

namespace tarvello::pybind {

// --- interpreter lifetime -------------------------------------------------

// Runs fn with the GIL held unless the interpreter is shutting down; returns
// whether it ran. Safe on any thread, also one Python has never seen.
bool with_gil_unless_finalizing(const std::function<void()>& fn) noexcept;

// True from the module's exit hook on.
bool python_finalizing() noexcept;

// Registers work that must finish before the interpreter finalises (stopping
// and joining the module's threads). Hooks run newest first, with the GIL
// released, from the atexit hook that install_exit_hook registers.
void add_shutdown_hook(std::function<void()> hook);

// Registers the module's atexit hook; called once at import.
void install_exit_hook(pybind11::module_& m);

// Takes the GIL back for a thread that released it with PyEval_SaveThread.
// Once the interpreter is shutting down the thread is parked for good instead:
// a daemon thread that took the GIL then would be ended by the interpreter
// with an unwind through C++ frames that cannot be unwound (an abort).
void restore_thread_or_park(PyThreadState* state) noexcept;

// Runs fn with the GIL released, on this thread; takes the GIL back as above.
template <class Fn>
auto without_gil(Fn&& fn) -> decltype(fn()) {
  PyThreadState* state = PyEval_SaveThread();
  if constexpr (std::is_void_v<decltype(fn())>) {
    try {
      fn();
    } catch (...) {
      restore_thread_or_park(state);
      throw;
    }
    restore_thread_or_park(state);
  } else {
    std::optional<decltype(fn())> result;
    try {
      result.emplace(fn());
    } catch (...) {
      restore_thread_or_park(state);
      throw;
    }
    restore_thread_or_park(state);
    return std::move(*result);
  }
}

// --- holders ---------------------------------------------------------------

namespace detail {
template <class Cell>
struct GilSafeDelete {
  void operator()(Cell* cell) const noexcept {
    if (!cell) return;
    // Once the interpreter is gone the cell is leaked on purpose.
    with_gil_unless_finalizing([cell] { delete cell; });
  }
};

template <class Cell>
std::shared_ptr<Cell> share_cell(Cell* cell) {
  try {
    return std::shared_ptr<Cell>(cell, GilSafeDelete<Cell>{});
  } catch (...) {
    // shared_ptr already ran the deleter on the cell; nothing leaks.
    throw;
  }
}
}  // namespace detail

// Takes over the reference obj holds (obj is left empty).
inline std::shared_ptr<pybind11::object> hold_py(pybind11::object&& obj) {
  return detail::share_cell(new pybind11::object(std::move(obj)));
}

// Moves a Python object, or a record of Python objects, into a shared cell.
template <class T>
std::shared_ptr<T> own_python(T&& value) {
  return detail::share_cell(new T(std::forward<T>(value)));
}

inline std::shared_ptr<pybind11::function> make_gil_safe(pybind11::function fn) {
  return detail::share_cell(new pybind11::function(std::move(fn)));
}

}  // namespace tarvello::pybind
