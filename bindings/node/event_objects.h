#pragma once
// The Python objects of stream events. A streamed run makes several events per
// node, each handed to Python once; these make and free those objects without
// the generic binding's per-object look-ups.
#include "module/common.h"

#include <memory>

#include "engine/core/graph/graph_event.h"

namespace tarvello::pybind {

// The GraphEvent object holding the shared block (GIL held). The object is not
// entered in the registry that maps a C++ address back to its Python object:
// the event belongs to this one object alone and never reaches Python by
// address again.
py::object event_object(std::shared_ptr<graph::GraphEvent> held);

// Gives `object` the event `held` in place of the one it holds, when the
// caller's reference is the object's only one and event_object made it (GIL
// held). No one else can see such an object: using it again is using a new
// one, as the interpreter's own free lists do. False, with `held` untouched,
// for any other object.
bool reuse_event_object(PyObject* object, std::shared_ptr<graph::GraphEvent>& held) noexcept;

// Called once, right after the GraphEvent class is bound.
void install_event_objects(py::handle cls);

}  // namespace tarvello::pybind
