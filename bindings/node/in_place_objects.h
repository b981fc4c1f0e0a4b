#pragma once
// Objects of a bound class that the module makes and frees itself, for the
// classes whose objects cross into Python by the thousand (a node's input
// views, a stream's events).
//
// For every object it makes and every object it frees, the binding library's
// general path looks up which C++ classes the Python type spans (a hash
// look-up each time), enters the object in its registry of instances (which
// only serves finding an object again by its C++ address) and saves the
// Python error indicator around the holder's release. An object made here has
// one bound class, its value and holder in place and no registry entry: it is
// made with its size known, and freed by dropping its holder. Every other
// object of the class (one made from Python, a subclass's, one someone took a
// weak reference to) keeps the general path.
#include "module/common.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace tarvello::pybind {

// The objects of the class bound for T, with holder type Holder.
template <class T, class Holder>
class InPlaceObjects {
 public:
  // Called once, right after the class is bound (GIL held). False, and the
  // general path serves every object, when the class is not laid out as
  // this expects: one bound class whose holder fits in place, no instance
  // dict, not tracked by the collector, allocated and freed the generic way.
  static bool install(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    const std::vector<py::detail::type_info*>& bound = py::detail::all_type_info(type);
    if (bound.size() != 1 || bound.front()->holder_size_in_ptrs > py::detail::instance_simple_holder_in_ptrs())
      return false;
    if (type->tp_dictoffset != 0 || PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC)) return false;
    if (type->tp_alloc != &PyType_GenericAlloc || type->tp_free != &PyObject_Free ||
        type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(py::detail::instance)) || type->tp_itemsize != 0)
      return false;
    generic_dealloc_ = type->tp_dealloc;
    type->tp_dealloc = &dealloc;
    type_ = type;
    return true;
  }

  static bool installed() noexcept { return type_ != nullptr; }

  // A new object of the class, holding `holder` whose value is `value`
  // (installed() must be true; GIL held). What the generic allocation does
  // for a class the collector does not track: zeroed memory (no flag set but
  // those set here), then a new reference to an object of the class.
  static py::object make(T* value, Holder&& holder) {
    void* memory = PyObject_Malloc(sizeof(py::detail::instance));
    if (!memory) throw std::bad_alloc();
    std::memset(memory, 0, sizeof(py::detail::instance));
    PyObject* raw = PyObject_Init(static_cast<PyObject*>(memory), type_);
    auto* inst = reinterpret_cast<py::detail::instance*>(raw);
    inst->simple_layout = true;
    inst->simple_value_holder[0] = value;
    new (&inst->simple_value_holder[1]) Holder(std::move(holder));
    inst->simple_holder_constructed = true;
    inst->owned = true;
    return py::reinterpret_steal<py::object>(raw);
  }

  // The holder of an object laid out as make() lays it out, with nothing the
  // general deallocator would have to undo (no registry entry, keep-alive
  // patient or weak reference); null for any other object.
  static Holder* plain_holder(PyObject* self) noexcept {
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    if (!type_ || Py_TYPE(self) != type_ || !inst->simple_layout || !inst->simple_holder_constructed ||
        inst->simple_instance_registered || inst->has_patients || inst->weakrefs)
      return nullptr;
    return std::launder(reinterpret_cast<Holder*>(&inst->simple_value_holder[1]));
  }

  // Sets the value pointer of an object plain_holder() accepted, after its
  // holder was given another value.
  static void point_at(PyObject* self, T* value) noexcept {
    reinterpret_cast<py::detail::instance*>(self)->simple_value_holder[0] = value;
  }

 private:
  static void dealloc(PyObject* self) {
    Holder* holder = plain_holder(self);
    if (!holder) {
      generic_dealloc_(self);
      return;
    }
    PyTypeObject* type = Py_TYPE(self);
    holder->~Holder();  // C++ values only: no Python runs
    type->tp_free(self);
    Py_DECREF(type);
  }

  static inline PyTypeObject* type_ = nullptr;
  static inline destructor generic_dealloc_ = nullptr;
};

}  // namespace tarvello::pybind
