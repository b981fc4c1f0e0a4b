// Test-only entry points for the graph values: lend views to Python for one
// call the way the node adapter does, build run results with a chosen output,
// and do what only the engine does to the usage collectors and writes. The
// classes themselves come from tarvello_engine._tarvello, which the tests
// import first.
#include "module/common.h"

#include <chrono>
#include <cstdint>
#include <map>

#include "bindings/node/node_views.h"
#include "engine/core/graph/channel_write.h"
#include "engine/core/graph/run_config.h"
#include "engine/core/graph/run_result.h"
#include "engine/core/base/usage_accumulator.h"
#include "engine/llm/provider_loop_history.h"
#include "engine/llm/provider_outcomes.h"
#include "engine/llm/run_options.h"
#include "engine/llm/run_state.h"
#include "sdk/codecs/value_codec.h"

namespace graph = tarvello::graph;
namespace tp = tarvello::pybind;
namespace codecs = ovra::codecs;

namespace {

graph::GraphState state_from(const py::dict& channels) {
  graph::GraphState state;
  for (auto item : channels) state.set(py::str(item.first), tp::python_to_json(item.second));
  return state;
}

}  // namespace

void init_graph_values_testing(py::module_& m) {
  // Calls fn(state) with a GraphState lent for that call only. typed maps a
  // channel to the provider messages captured with its value.
  m.def(
      "call_with_graph_state",
      [](py::function fn, py::dict channels, std::map<std::string, std::vector<ovra::Message>> typed,
         std::vector<tarvello::ProviderOutcome> outcomes) {
        graph::GraphState state = state_from(channels);
        for (auto& [channel, messages] : typed)
          state.set(channel, state.get(channel),
                    std::make_shared<const std::vector<ovra::Message>>(std::move(messages)));
        for (auto& outcome : outcomes) state.add_provider_outcome(std::move(outcome));
        tp::CallScope scope;
        return fn(tp::lend_graph_state(scope, state));
      },
      "fn"_a, "channels"_a = py::dict(), "typed"_a = py::dict(), "outcomes"_a = py::list());

  // Calls fn(input) with a NodeInput lent for that call only; returns fn's
  // result and the events that reached the stream sink, as (type, node, data).
  m.def(
      "call_with_node_input",
      [](py::function fn, py::dict channels, bool streaming, std::int32_t step, std::string thread_id,
         std::string run_id, std::string trace_id, py::object resume_value, bool has_resume_value,
         std::shared_ptr<graph::Store> store, std::shared_ptr<tarvello::CancelToken> cancel_token,
         std::optional<std::int64_t> deadline_offset_ms, std::uint8_t stream_mode,
         std::shared_ptr<tarvello::UsageAccumulator> usage, std::shared_ptr<tarvello::llm::ProviderOutcomes> outcomes,
         std::shared_ptr<tarvello::llm::ProviderLoopHistory> loops, const graph::RunConfig* config,
         bool native_observer) {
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
        ctx.usage = std::move(usage);
        // The llm state a run would carry, with exactly the collectors given.
        auto llm = std::make_shared<tarvello::llm::RunState>();
        llm->use_outcomes(std::move(outcomes));
        llm->provider_loop_history = std::move(loops);
        // What the engine takes over from the run configuration.
        if (config) {
          const tarvello::llm::RunOptions& options = tarvello::llm::run_options(*config);
          llm->on_provider_event = options.on_provider_event;
          llm->native_history_archive = options.native_history_archive;
        }
        if (native_observer) llm->on_provider_event = [](const ovra::StreamEvent&) {};
        ctx.extension = std::move(llm);
        py::list events;
        graph::StreamSink sink = [&events](const graph::GraphEvent& e) {
          events.append(py::make_tuple(static_cast<int>(e.type), e.node_name, tp::json_to_python(e.data.to_json())));
        };
        graph::NodeInput input{&state, &ctx, streaming ? &sink : nullptr};
        py::object result;
        {
          tp::CallScope scope;
          result = fn(tp::lend_node_input(scope, input));
        }
        return py::make_tuple(result, events);
      },
      "fn"_a, "channels"_a = py::dict(), "streaming"_a = false, "step"_a = 0, "thread_id"_a = "", "run_id"_a = "",
      "trace_id"_a = "", "resume_value"_a = py::none(), "has_resume_value"_a = false, "store"_a = py::none(),
      "cancel_token"_a = py::none(), "deadline_offset_ms"_a = py::none(), "stream_mode"_a = 255, "usage"_a = py::none(),
      "provider_outcomes"_a = py::none(), "provider_loop_history"_a = py::none(), "config"_a = py::none(),
      "native_observer"_a = false);

  m.def(
      "make_run_result",
      [](py::handle output, bool interrupted, std::optional<std::string> usage,
         std::vector<ovra::Message> native_messages, std::vector<tarvello::ProviderOutcome> outcomes) {
        graph::RunResult result;
        result.set_output(tp::python_to_json(output));
        result.interrupted = interrupted;
        if (usage) result.usage = codecs::usage_from_json(codecs::from_text(*usage));
        result.native_messages = std::move(native_messages);
        result.provider_outcomes = std::move(outcomes);
        return result;
      },
      "output"_a = py::none(), "interrupted"_a = false, "usage"_a = py::none(), "native_messages"_a = py::list(),
      "provider_outcomes"_a = py::list());

  // Usage records from their canonical JSON text.
  m.def("make_usage", [](const std::string& text) { return codecs::usage_from_json(codecs::from_text(text)); });

  // What the engine library does to the collectors and Python cannot.
  m.def("usage_reserve", [](tarvello::UsageAccumulator& acc, std::uint64_t n) { acc.reserve(n); });
  m.def("usage_record_effect",
        [](tarvello::UsageAccumulator& acc, std::string effect) { acc.record_provider_effect(std::move(effect)); });
  m.def("usage_mark_replay_bank", [](tarvello::UsageAccumulator& acc) { acc.mark_replay_bank(); });
  m.def("outcomes_append", [](tarvello::llm::ProviderOutcomes& col, tarvello::ProviderOutcome outcome) {
    col.append(std::move(outcome));
  });
  // key is bytes so that a key that is not UTF-8 can be stored.
  m.def("loop_history_put", [](tarvello::llm::ProviderLoopHistory& history, py::bytes key,
                               std::vector<ovra::Message> messages, std::uint64_t turns, bool ready) {
    history.put(std::string(key), tarvello::llm::ProviderLoopHistory::Entry{std::move(messages), turns, ready});
  });

  // The typed list a write carries: None, or (its address, its messages).
  m.def("write_typed_messages", [](const graph::ChannelWrite& write) -> py::object {
    if (!write.typed_messages) return py::none();
    return py::make_tuple(reinterpret_cast<std::uintptr_t>(write.typed_messages.get()), *write.typed_messages);
  });
  // The address of the message list inside an outcome.
  m.def("outcome_messages_address", [](const tarvello::ProviderOutcome& o) {
    if (!o) throw py::value_error("no outcome");
    return reinterpret_cast<std::uintptr_t>(&ovra::outcome_messages(*o));
  });
}
