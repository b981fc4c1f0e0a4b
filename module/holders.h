#pragma once
// Shared ownership of Python objects for engine threads. The last owner may go
// away on any thread; the final release takes the GIL itself, and once the
// interpreter is shutting down a release from a thread without the GIL leaks
// the object instead of touching the interpreter.
#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

#include "module/gil.h"

namespace tarvello::pybind {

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
