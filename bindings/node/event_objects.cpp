#include "bindings/node/event_objects.h"

#include <cstring>
#include <new>
#include <utility>

namespace tarvello::pybind {
namespace {

using graph::GraphEvent;
using Holder = std::shared_ptr<GraphEvent>;

// The class of the objects events become, and the binding library's own
// deallocator, which frees every object this fast path does not cover.
PyTypeObject* event_type = nullptr;
destructor generic_dealloc = nullptr;
// Whether the objects of the class keep their value and holder in place
// (one bound C++ class, a holder that fits): then an object is laid out here
// without asking the binding library which classes the Python type spans
// (a hash look-up when made, another when freed).
bool in_place = false;

Holder* holder_of(py::detail::instance* inst) {
  return std::launder(reinterpret_cast<Holder*>(&inst->simple_value_holder[1]));
}

// The generic deallocator looks up the type's bound classes, saves and restores
// the Python error indicator around the holder's release and checks for a
// registry entry, keep-alive patients, weak references and an instance dict.
// An event object made by event_object has none of these: it only drops its
// share of the block. Everything else (objects made from Python, subclasses,
// ones someone took a weak reference to) goes the generic way.
void dealloc_event(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (type != event_type || !inst->simple_layout || !inst->simple_holder_constructed ||
      inst->simple_instance_registered || inst->has_patients || inst->weakrefs) {
    generic_dealloc(self);
    return;
  }
  // The event's destructor runs no Python: it frees C++ values only.
  holder_of(inst)->~Holder();
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace

py::object event_object(Holder held) {
  if (!in_place) {
    // The generic layout, as the binding library's own cast makes it.
    static const py::detail::type_info* info = py::detail::get_type_info(typeid(GraphEvent), /*throw_if_missing=*/true);
    PyObject* raw = info->type->tp_alloc(info->type, 0);
    if (!raw) throw py::error_already_set();
    auto* inst = reinterpret_cast<py::detail::instance*>(raw);
    inst->allocate_layout();
    auto object = py::reinterpret_steal<py::object>(raw);
    py::detail::value_and_holder v_h = inst->get_value_and_holder(info);
    v_h.value_ptr() = held.get();
    inst->owned = true;
    new (std::addressof(v_h.holder<Holder>())) Holder(std::move(held));
    v_h.set_holder_constructed();
    return object;
  }
  // What the generic allocation does for a class the collector does not
  // track, with the size known here: zeroed (no flag is set but those set
  // below), then a new reference to an object of the class.
  void* memory = PyObject_Malloc(sizeof(py::detail::instance));
  if (!memory) throw std::bad_alloc();
  std::memset(memory, 0, sizeof(py::detail::instance));
  PyObject* raw = PyObject_Init(static_cast<PyObject*>(memory), event_type);
  auto* inst = reinterpret_cast<py::detail::instance*>(raw);
  inst->simple_layout = true;
  inst->simple_value_holder[0] = held.get();
  new (&inst->simple_value_holder[1]) Holder(std::move(held));
  inst->simple_holder_constructed = true;
  inst->owned = true;
  return py::reinterpret_steal<py::object>(raw);
}

bool reuse_event_object(PyObject* object, Holder& held) noexcept {
  if (!in_place || Py_REFCNT(object) != 1 || Py_TYPE(object) != event_type) return false;
  auto* inst = reinterpret_cast<py::detail::instance*>(object);
  if (!inst->simple_layout || !inst->simple_holder_constructed || inst->simple_instance_registered ||
      inst->has_patients || inst->weakrefs)
    return false;
  Holder& own = *holder_of(inst);
  own = std::move(held);  // the event it held goes: C++ values only
  inst->simple_value_holder[0] = own.get();
  return true;
}

void install_event_objects(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  const std::vector<py::detail::type_info*>& bound = py::detail::all_type_info(type);
  if (bound.size() != 1 || bound.front()->holder_size_in_ptrs > py::detail::instance_simple_holder_in_ptrs())
    return;  // the generic layout and deallocator serve
  // An object with an instance dict or tracked by the collector needs more
  // than the fast deallocator does.
  if (type->tp_dictoffset != 0 || PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC)) return;
  // Objects are allocated as the generic allocation would, and freed by tp_free.
  if (type->tp_alloc != &PyType_GenericAlloc || type->tp_free != &PyObject_Free ||
      type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(py::detail::instance)) || type->tp_itemsize != 0)
    return;
  event_type = type;
  generic_dealloc = type->tp_dealloc;
  type->tp_dealloc = &dealloc_event;
  in_place = true;
}

}  // namespace tarvello::pybind
