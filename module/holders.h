#pragma once
// Shared ownership of Python objects for engine threads. The last owner may go
// away on any thread; the final release takes the GIL itself, and once the
// interpreter is shutting down a release from a thread without the GIL leaks
// the object instead of touching the interpreter.
#include <memory>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "module/gil.h"

namespace tarvello::pybind {

// --- holders ---------------------------------------------------------------

// Drops the reference o holds (o is left empty), outside any destructor: a
// finalizer that gives the GIL up may find the interpreter finalising, and the
// interpreter then ends this thread by unwinding it, which must reach the
// release's handler without crossing a noexcept frame (a destructor or a
// move assignment) on the way.
inline void drop_python_ref(pybind11::object& o) {
  PyObject* p = o.release().ptr();
  Py_XDECREF(p);
}

namespace detail {
// A record cell names its own order of release with a member
// drop_python_refs(); a single object is dropped directly.
template <class Cell>
void drop_cell(Cell* cell) {
  if constexpr (std::is_base_of_v<pybind11::object, Cell>) {
    drop_python_ref(*cell);
  } else if constexpr (requires { cell->drop_python_refs(); }) {
    cell->drop_python_refs();
  }
  delete cell;
}

template <class Cell>
struct GilSafeDelete {
  void operator()(Cell* cell) const noexcept {
    if (!cell) return;
    // Once the interpreter is gone the cell is leaked on purpose.
    with_gil_unless_finalizing([cell] { drop_cell(cell); });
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
