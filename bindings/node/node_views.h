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

// py::cast(view), without finding the view's class by its C++ name at every
// call: a node call lends one view or more, and the look-up costs more than
// the view.
template <class View>
py::object cast_view(View&& view) {
  static const py::detail::type_info* info = py::detail::get_type_info(typeid(View));
  if (!info) return py::cast(std::move(view));
  auto take = [](const void* p) -> void* {
    return new View(std::move(*const_cast<View*>(static_cast<const View*>(p))));
  };
  return py::reinterpret_steal<py::object>(
      py::detail::type_caster_generic::cast(&view, py::return_value_policy::move, py::handle(), info, nullptr, take));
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

}  // namespace tarvello::pybind
