/*
 * Wraps a stream event's shared block in a Python object by one of two paths: the in-place layout
 * if install_event_objects() found the class fit for it, otherwise the binding library's generic
 * layout filled in by hand. Reuse swaps the event only inside objects of the first kind.
 */
#include "bindings/node/event_objects.h"

#include <utility>

#include "bindings/node/in_place_objects.h"

namespace tarvello::pybind {
namespace {

using graph::GraphEvent;
using Holder = std::shared_ptr<GraphEvent>;
using EventObjects = InPlaceObjects<GraphEvent, Holder>;

}  // namespace

py::object event_object(Holder held) {
  if (EventObjects::installed()) {
    GraphEvent* value = held.get();
    return EventObjects::make(value, std::move(held));
  }
  // The generic layout, as the binding library's own cast makes it.
  static const py::detail::type_info* info = py::detail::get_type_info(typeid(GraphEvent), /*throw_if_missing=*/true);
  PyObject* raw = info->type->tp_alloc(info->type, 0);
  if (!raw) throw py::error_already_set();
  auto* inst = reinterpret_cast<py::detail::instance*>(raw);
  inst->allocate_layout();
  auto object = py::reinterpret_steal<py::object>(raw);
  py::detail::value_and_holder v_h = inst->get_value_and_holder(info);
  // The pointer is read before the holder is moved below; afterwards held would be empty and the
  // object would point at null.
  v_h.value_ptr() = held.get();
  inst->owned = true;
  new (std::addressof(v_h.holder<Holder>())) Holder(std::move(held));
  v_h.set_holder_constructed();
  return object;
}

bool reuse_event_object(PyObject* object, Holder& held) noexcept {
  if (Py_REFCNT(object) != 1) return false;
  Holder* own = EventObjects::plain_holder(object);
  if (!own) return false;
  *own = std::move(held);  // the event it held goes: C++ values only
  // The object stores the value pointer apart from the holder, so it must be set again or it would
  // still point at the event just released.
  EventObjects::point_at(object, own->get());
  return true;
}

void install_event_objects(py::handle cls) { EventObjects::install(cls); }

}  // namespace tarvello::pybind
