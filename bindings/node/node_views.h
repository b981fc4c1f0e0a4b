#pragma once
// Python views of the engine objects a node, condition or reducer receives for
// one call. They are lent under a CallScope: the adapter that calls into
// Python opens a scope, lends the objects, calls, and the scope's end turns
// every view kept by Python into one that raises RuntimeError.
//
//   CallScope scope;
//   py::object input = lend_node_input(scope, node_input);
//   result = node.attr("run")(input);
#include "module/common.h"

#include "engine/core/graph/graph_state.h"
#include "engine/core/graph/node_input.h"
#include "engine/core/graph/run_context.h"
#include "bindings/node/in_place_objects.h"
#include "module/call_scope.h"

namespace tarvello::pybind {

struct GraphStateView {
  Borrowed<const graph::GraphState> state;
};

struct RunContextView {
  Borrowed<const graph::RunContext> ctx;
};

struct NodeInputView {
  Borrowed<const graph::NodeInput> input;
};

// The bound class of a view, found once: finding it by the C++ type's name
// (a hash of the name, then string compares) costs more than the view.
template <class View>
const py::detail::type_info* view_type() {
  static const py::detail::type_info* info = py::detail::get_type_info(typeid(View));
  return info;
}

// The objects of a view's class that the module makes and frees itself (see
// in_place_objects.h), once install_view_fast_paths has installed them.
template <class View>
using ViewObjects = InPlaceObjects<View, std::unique_ptr<View>>;

// py::cast(view), made the short way: a node call lends one view or more, and
// the binding library's general cast looks the class up by its C++ name twice
// and enters the object in its registry of instances, which only serves
// finding an object again by its C++ address (a view is never cast back from
// one). The object is the same: the class's own, owning a copy of the view
// through the class's holder.
template <class View>
py::object cast_view(View&& view) {
  auto owned = std::make_unique<View>(std::move(view));
  View* value = owned.get();
  if (ViewObjects<View>::installed()) return ViewObjects<View>::make(value, std::move(owned));
  const py::detail::type_info* info = view_type<View>();
  if (!info) return py::cast(std::move(*owned));
  PyObject* self = py::detail::make_new_instance(info->type);
  if (!self) throw py::error_already_set();
  py::object out = py::reinterpret_steal<py::object>(self);
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  py::detail::value_and_holder v_h = inst->get_value_and_holder(info, true);
  v_h.value_ptr() = value;
  new (std::addressof(v_h.holder<std::unique_ptr<View>>())) std::unique_ptr<View>(std::move(owned));
  v_h.set_holder_constructed();
  inst->owned = true;
  return out;
}

// The view a Python object of View's own class holds; null for anything else
// (a subclass's object, another class's), which the caller leaves to the
// binding library's general path.
template <class View>
View* held_view(PyObject* obj) {
  const py::detail::type_info* info = view_type<View>();
  if (!info || Py_TYPE(obj) != info->type) return nullptr;
  auto* inst = reinterpret_cast<py::detail::instance*>(obj);
  if (!inst->simple_layout || !inst->simple_holder_constructed) return nullptr;
  return static_cast<View*>(inst->simple_value_holder[0]);
}

inline py::object lend_graph_state(const CallScope& scope, const graph::GraphState& state) {
  return cast_view(GraphStateView{scope.lend(state, "GraphState")});
}

inline py::object lend_run_context(const CallScope& scope, const graph::RunContext& ctx) {
  return cast_view(RunContextView{scope.lend(ctx, "RunContext")});
}

inline py::object lend_node_input(const CallScope& scope, const graph::NodeInput& input) {
  return cast_view(NodeInputView{scope.lend(input, "NodeInput")});
}

// Makes the views' objects the short way (ViewObjects) and puts the short
// paths of their most used members in place (NodeInput's state and ctx,
// GraphState.get); called once the view classes are bound.
void install_view_fast_paths(py::module_& m);

}  // namespace tarvello::pybind
