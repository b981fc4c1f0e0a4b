// Node run inputs and results, and the cancel token.
#include "module/common.h"

#include <chrono>

#include "bindings/node/node_adapters.h"
#include "bindings/node/node_views.h"
#include "bindings/provider_runtime/provider_bridge.h"
#include "engine/core/base/cancel_token.h"
#include "engine/core/graph/node_result.h"
#include "engine/core/graph/store.h"
#include "engine/core/base/usage_accumulator.h"
#include "engine/llm/run_state.h"
#include "sdk/archive/native_archive.h"
#include "module/topics.h"

namespace tarvello::pybind {
namespace {

using graph::ChannelWrite;
using graph::Command;
using graph::NodeResult;
using graph::Send;
using WriteList = RecordList<ChannelWrite>;
using SendList = RecordList<Send>;

// Shared by the constructor and the command setter. None means no routing override; a value that
// is not a Command makes the cast throw, and since this runs before the assignment, a failed set
// leaves the old command in place.
std::optional<Command> command_from_python(py::handle value) {
  if (value.is_none()) return std::nullopt;
  return value.cast<Command>();
}

void bind_graph_state(py::module_& m) {
  // The view holds no state of its own: each method goes through self.state.get() to the engine's
  // state. No constructor is bound, so Python gets one only from the engine side, for example
  // through input.state.
  py::class_<GraphStateView>(m, "GraphState",
                             "Read-only view of graph state during node execution. Nodes communicate state "
                             "changes by returning ChannelWrite objects \u2014 do not look for setters here.")
      .def(
          "get",
          [](const GraphStateView& self, const std::string& channel) -> py::object {
            // Converted from the committed value itself, with no copy on the way.
            const json* value = self.state.get().peek(channel);
            // peek() reports an absent channel as a null pointer, so a misspelt channel name reads
            // as None instead of raising an error.
            return value ? json_to_python(*value) : py::none();
          },
          "channel"_a, "Read a channel's current value. Returns None for missing channels.")
      .def(
          "get_messages",
          [](const GraphStateView& self) {
            // Each call builds a new list object, so appending to it or removing from it does not
            // change the messages channel. A node changes the channel by returning a ChannelWrite.
            return std::make_shared<RecordList<ChatMessage>>(self.state.get().get_messages());
          },
          "Convenience: parse the 'messages' channel as a list of ChatMessage objects.")
      .def(
          "get_provider_messages",
          [](const GraphStateView& self, const std::string& channel) {
            return self.state.get().get_provider_messages(channel);
          },
          "channel"_a = "messages", "Full typed history with authentic native replay ownership.")
      .def(
          "captured_provider_messages",
          [](const GraphStateView& self, const std::string& channel) {
            return self.state.get().captured_provider_messages(channel);
          },
          "channel"_a = "messages")
      .def("provider_outcomes",
           [](const GraphStateView& self) { return outcomes_to_python(self.state.get().provider_outcomes()); })
      .def(
          "serialize", [](const GraphStateView& self) { return json_to_python(self.state.get().serialize()); },
          "Whole-state JSON snapshot (channels + global version). Mostly useful for debugging custom nodes.")
      .def(
          "channel_names", [](const GraphStateView& self) { return self.state.get().channel_names(); },
          "List of all channel names declared by the graph definition.")
      .def(
          "channel_version",
          [](const GraphStateView& self, const std::string& channel) {
            return self.state.get().channel_version(channel);
          },
          "channel"_a, "Per-channel version counter (incremented on each write).")
      .def(
          "global_version", [](const GraphStateView& self) { return self.state.get().global_version(); },
          "Sum of all channel versions; useful for detecting any change since a given snapshot.");
}

void bind_node_result(py::module_& m) {
  // Held by shared_ptr because the writes and sends getters return pointers that share ownership
  // with the whole result. Python therefore edits the result's own lists in place, and a list kept
  // in a variable keeps the result alive after the result's own name is gone.
  py::class_<NodeResult, std::shared_ptr<NodeResult>>(
      m, "NodeResult",
      "Full node return shape: writes + optional Command (routing override) + optional Sends (dynamic "
      "fan-out). Construct one explicitly when emitting Command/Send; for writes-only nodes, just return a "
      "list of ChannelWrite from run(input).")
      .def(py::init([](const WriteList& writes, py::handle command, const SendList& sends) {
             // Both lists are copied into the result. The default lists are converted to Python
             // objects once, while this binding is being defined, and then serve every call that
             // omits the argument, so the copy is what keeps one result's writes out of the next.
             // For the same reason the list types must already be convertible when this function
             // runs.
             NodeResult result;
             result.writes = writes;
             result.command = command_from_python(command);
             result.sends = sends;
             return result;
           }),
           "writes"_a = WriteList(), "command"_a = py::none(), "sends"_a = SendList())
      .def_property(
          "writes",
          [](const std::shared_ptr<NodeResult>& self) { return std::shared_ptr<WriteList>(self, &self->writes); },
          [](NodeResult& self, const WriteList& writes) { self.writes = writes; })
      .def_property(
          "command",
          [](const NodeResult& self) -> py::object {
            // An empty optional must not be dereferenced, so the absent command is answered first.
            // Since the line below returns a copy, a changed command takes effect only when it is
            // assigned back to the property.
            if (!self.command) return py::none();
            return py::cast(*self.command);  // a copy: changing it changes nothing here
          },
          [](NodeResult& self, py::handle command) { self.command = command_from_python(command); })
      .def_property(
          "sends",
          [](const std::shared_ptr<NodeResult>& self) { return std::shared_ptr<SendList>(self, &self->sends); },
          [](NodeResult& self, const SendList& sends) { self.sends = sends; });
}

void bind_cancel_token(py::module_& m) {
  // The shared_ptr holder lets Python and a run own the same token together, so a cancel() called
  // from Python is seen by whoever polls that token, and the token outlives whichever owner lets
  // go first.
  declared_class<CancelToken, std::shared_ptr<CancelToken>>(m, "CancelToken")
      .def(py::init<>())
      .def("is_cancelled", &CancelToken::is_cancelled, "Lock-free polling read of the cancel flag.")
      .def("cancel", &CancelToken::cancel, "Request cancellation. Thread-safe, idempotent.");
}

void bind_run_context(py::module_& m) {
  using Ctx = RunContextView;
  // Each property reads the engine's context at the time of access, so a value such as step can
  // differ between two reads. The properties taken from llm::run_state() must allow for a null
  // result and each supplies its own fallback.
  py::class_<Ctx>(m, "RunContext",
                  "Per-run dispatch metadata threaded by the engine. New nodes read this from ``input.ctx`` "
                  "inside their ``run(input)`` override. Read-only \u2014 the engine constructs and owns it.")
      .def_property_readonly(
          "cancel_token", [](const Ctx& self) { return self.ctx.get().cancel_token; },
          "The active CancelToken for this run. Assign it to ``request.cancel_token`` before provider "
          "invocation.")
      .def_property_readonly(
          "step", [](const Ctx& self) { return self.ctx.get().step; },
          "Current super-step index, updated by the engine at the top of each super-step iteration.")
      .def_property_readonly(
          "thread_id", [](const Ctx& self) { return self.ctx.get().thread_id; }, "Mirrors ``RunConfig.thread_id``.")
      .def_property_readonly(
          "run_id", [](const Ctx& self) { return self.ctx.get().run_id; },
          "Durable Program run identity supplied through RunMetadata.")
      .def_property_readonly(
          "trace_id", [](const Ctx& self) { return self.ctx.get().trace_id; },
          "Trace correlator supplied through RunMetadata.")
      .def_property_readonly("model_token_budget",
                             [](const Ctx& self) -> std::uint64_t {
                               const llm::RunState* llm = llm::run_state(self.ctx.get());
                               // Without LLM state the budget reads as 0, which Python cannot tell
                               // apart from a budget that was set to 0.
                               return llm ? llm->model_token_budget : 0;
                             })
      .def_property_readonly("usage", [](const Ctx& self) { return self.ctx.get().usage; })
      .def_property_readonly("provider_outcomes",
                             [](const Ctx& self) { return llm::provider_outcomes_handle(self.ctx.get()); })
      .def_property_readonly("provider_loop_history",
                             [](const Ctx& self) -> std::shared_ptr<llm::ProviderLoopHistory> {
                               const llm::RunState* llm = llm::run_state(self.ctx.get());
                               // An empty pointer reaches Python as None, so a run without LLM
                               // state and one without a loop history look the same to a node.
                               return llm ? llm->provider_loop_history : nullptr;
                             })
      .def_property_readonly("native_history_archive",
                             [](const Ctx& self) -> std::shared_ptr<ovra::NativeArchive> {
                               const llm::RunState* llm = llm::run_state(self.ctx.get());
                               return llm ? llm->native_history_archive : nullptr;
                             })
      .def_property_readonly("on_provider_event",
                             [](const Ctx& self) {
                               // Stands in for the observer when the run has no LLM state, so
                               // observer_to_python() gets a valid reference either way. What an
                               // empty observer turns into is decided there, in one place.
                               static const llm::ProviderEventObserver kNone;
                               const llm::RunState* llm = llm::run_state(self.ctx.get());
                               return observer_to_python(llm ? llm->on_provider_event : kNone);
                             })
      .def_property_readonly("budget_cancel_token", [](const Ctx& self) { return self.ctx.get().budget_cancel_token; })
      .def_property_readonly("has_deadline", [](const Ctx& self) { return self.ctx.get().deadline.has_value(); })
      .def_property_readonly("deadline_remaining_ms",
                             [](const Ctx& self) {
                               // Computed afresh on every read, so the result shrinks as the node
                               // works and should not be cached. The monotonic clock keeps changes
                               // to the system time out of it. Read has_deadline to learn whether
                               // a deadline exists at all.
                               return graph::deadline_remaining_ms(self.ctx.get().deadline,
                                                                   std::chrono::steady_clock::now());
                             })
      .def_property_readonly(
          "stream_mode", [](const Ctx& self) { return static_cast<unsigned>(self.ctx.get().stream_mode); },
          "Mirrors ``RunConfig.stream_mode`` as the underlying flag bits.")
      .def_property_readonly(
          "store", [](const Ctx& self) { return self.ctx.get().store; },
          "The engine's Store, or None when none was installed. This is how a node body remembers something "
          "across conversations (issue #97):\n\n    seen = input.ctx.store.get([\"users\", uid], \"prefs\")")
      .def_property_readonly(
          "resume_value",
          [](const Ctx& self) -> py::object {
            const auto& value = self.ctx.get().resume_value;
            // The test asks whether a value is present, not what it holds, so an answer of false
            // or 0 still reaches the node as that answer. Node code should compare with None and
            // not rely on truthiness, which would mix up "no" and "not answered".
            return value ? json_to_python(*value) : py::none();
          },
          "The value passed to ``engine.resume(thread_id, value)`` \u2014 the human's answer to a NodeInterrupt. "
          "``None`` on a fresh run, so a node can tell \"nobody has answered yet\" from \"the answer was no\" "
          "(issue #94).");
}

void bind_node_input(py::module_& m) {
  // The state and ctx properties build a small view on each access without copying the state or
  // the context. The views come from sibling() on the input's own handle, which ties them to the
  // same node call as the input.
  py::class_<NodeInputView>(m, "NodeInput",
                            "Per-call input bundle for ``run(input)``. Nodes override ``def run(self, input)`` "
                            "and read ``input.state`` / ``input.ctx`` / ``input.stream_cb``.")
      .def_property_readonly(
          "state",
          [](const NodeInputView& self) {
            return GraphStateView{self.input.sibling(self.input.get().state, "GraphState")};
          },
          "Read-only ``GraphState`` for this dispatch.")
      .def_property_readonly(
          "ctx",
          [](const NodeInputView& self) {
            return RunContextView{self.input.sibling(self.input.get().ctx, "RunContext")};
          },
          "``RunContext`` carrying cancel_token, step, thread_id, etc.")
      .def_property_readonly(
          "stream_cb",
          [](const NodeInputView& self) -> py::object {
            const graph::StreamSink* sink = self.input.get().stream_sink;
            // There are two ways to have no sink: a null pointer, or a pointer to a sink with
            // nothing in it. Both become None, so a node needs just one check before it emits.
            if (!sink || !*sink) return py::none();
            // The callable keeps its own copy of the sink, and refuses to run
            // once the node call that received it has returned.
            auto guard = self.input.sibling(sink, "stream_cb");
            // By pointer, so that None gives an empty RuntimeError (a reference
            // cast error would read as an argument mismatch).
            return gated(py::cpp_function([sink = *sink, guard](const graph::GraphEvent* event) {
              // Rejects None before anything is dereferenced. This comes before the guard check,
              // so passing None gives the same error whether or not the node call is still
              // running.
              const graph::GraphEvent& checked = required(event);
              // Called for its check alone, and the result is dropped. It must come before the
              // sink call: a callable that a node stored and used after returning then raises
              // here, and the event does not reach the sink.
              guard.get();
              sink(checked);
            }));
          },
          "Streaming sink \u2014 a callable that takes a GraphEvent, or None when the caller used a "
          "non-streaming ``run`` / ``run_async`` entry. Emit ``LLM_TOKEN`` events through this when non-null.");
}

}  // namespace

// The view classes are bound before install_view_fast_paths(), because a fast path changes how an
// existing Python type makes and frees its objects and so needs the type to be there. Keep new
// view classes above that call.
void init_node(py::module_& m) {
  bind_graph_state(m);
  bind_node_result(m);
  bind_cancel_token(m);
  bind_run_context(m);
  bind_node_input(m);
  install_view_fast_paths(m);
  bind_node_factory(m);
}

}  // namespace tarvello::pybind
