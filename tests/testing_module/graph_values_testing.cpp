// Test-only entry points for the graph values: lend views to Python for one
// call the way the node adapter does, and build run results with a chosen
// output. The classes themselves come from tarvello_engine._tarvello, which
// the tests import first.
#include <chrono>

#include "bindings/node/node_views.h"
#include "engine/core/graph/run_result.h"
#include "module/common.h"

namespace graph = tarvello::graph;
namespace tp = tarvello::pybind;

namespace {

graph::GraphState state_from(const py::dict& channels) {
  graph::GraphState state;
  for (auto item : channels) state.set(py::str(item.first), tp::python_to_json(item.second));
  return state;
}

}  // namespace

void init_graph_values_testing(py::module_& m) {
  // Calls fn(state) with a GraphState lent for that call only.
  m.def("call_with_graph_state", [](py::function fn, py::dict channels) {
    graph::GraphState state = state_from(channels);
    tp::CallScope scope;
    return fn(tp::lend_graph_state(scope, state));
  });

  // Calls fn(input) with a NodeInput lent for that call only; returns fn's
  // result and the events that reached the stream sink, as (type, node, data).
  m.def(
      "call_with_node_input",
      [](py::function fn, py::dict channels, bool streaming, std::int32_t step, std::string thread_id,
         std::string run_id, std::string trace_id, py::object resume_value, bool has_resume_value,
         std::shared_ptr<graph::Store> store, std::shared_ptr<graph::CancelToken> cancel_token,
         std::optional<std::int64_t> deadline_offset_ms, std::uint8_t stream_mode) {
        graph::GraphState state = state_from(channels);
        graph::RunContext ctx;
        ctx.step = step;
        ctx.thread_id = std::move(thread_id);
        ctx.run_id = std::move(run_id);
        ctx.trace_id = std::move(trace_id);
        if (has_resume_value) ctx.resume_value = tp::python_to_json(resume_value);
        ctx.store = std::move(store);
        ctx.cancel_token = std::move(cancel_token);
        if (deadline_offset_ms)
          ctx.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*deadline_offset_ms);
        ctx.stream_mode = static_cast<graph::StreamMode>(stream_mode);
        py::list events;
        graph::StreamSink sink = [&events](const graph::GraphEvent& e) {
          events.append(py::make_tuple(static_cast<int>(e.type), e.node_name, tp::json_to_python(e.data)));
        };
        graph::NodeInput input{&state, &ctx, streaming ? &sink : nullptr};
        py::object result;
        {
          tp::CallScope scope;
          result = fn(tp::lend_node_input(scope, input));
        }
        return py::make_tuple(result, events);
      },
      "fn"_a, "channels"_a = py::dict(), "streaming"_a = false, "step"_a = 0, "thread_id"_a = "",
      "run_id"_a = "", "trace_id"_a = "", "resume_value"_a = py::none(), "has_resume_value"_a = false,
      "store"_a = py::none(), "cancel_token"_a = py::none(), "deadline_offset_ms"_a = py::none(),
      "stream_mode"_a = 255);

  m.def(
      "make_run_result",
      [](py::handle output, bool interrupted) {
        graph::RunResult result;
        result.output = tp::python_to_json(output);
        result.interrupted = interrupted;
        return result;
      },
      "output"_a, "interrupted"_a = false);
}
