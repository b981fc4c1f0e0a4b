// Node-facing values: NodeContext, ChannelWrite, Send, Command, StreamMode, GraphEvent.
#include "module/common.h"

#include "bindings/node/event_objects.h"
#include "bindings/node/node_adapters.h"
#include "bindings/provider_runtime/provider_bridge.h"
#include "engine/core/base/cancel_token.h"
#include "engine/core/graph/channel_write.h"
#include "engine/core/graph/command.h"
#include "engine/core/graph/graph_event.h"
#include "engine/core/graph/node_context.h"
#include "engine/core/graph/provider_messages_write.h"
#include "engine/core/graph/send.h"
#include "engine/core/graph/stream_mode.h"
#include "engine/llm/node_provider.h"
#include "module/topics.h"

namespace tarvello::pybind {
namespace {

using graph::ChannelWrite;
using graph::Command;
using graph::GraphEvent;
using graph::NodeContext;
using graph::Send;
using graph::StreamMode;
using WriteList = RecordList<ChannelWrite>;

// Text fields are bound directly, but `provider` and `extra_config` go through a conversion in
// both directions. Assign a whole new dict to `extra_config` to change it: the setter is what
// converts the value and stores it in the context.
void bind_node_context(py::module_& m) {
  // `py::dynamic_attr` gives each instance a `__dict__`; without it `ctx._pytools = [...]` would
  // raise AttributeError. Such attributes live on the Python object, not in the C++ struct, so a
  // C++ copy of the context does not carry them.
  py::class_<NodeContext, std::shared_ptr<NodeContext>>(
      m, "NodeContext",
      "Dependency-injection container for graph nodes: provider, tools, model, system instructions, "
      "plus an extra_config dict for node-type-specific settings.",
      py::dynamic_attr())
      .def(py::init([](py::object provider, const NativeToolsArgument& tools, std::string model,
                       std::string instructions, py::handle extra_config) {
             // The context is built as a local and returned by value, so a throw in any step, such
             // as the type error for a stray tool, leaves no half-filled NodeContext in Python's
             // hands.
             NodeContext ctx;
             // The stored pointer keeps the Python provider alive in every copy.
             llm::set_node_provider(ctx, own_python_provider(std::move(provider)));
             // Native tools only (Python tools reach a graph through _pytools);
             // each goes through the same adapter conversion as compile's.
             if (tools.stray)
               throw py::type_error(
                   "NodeContext(tools=...) takes native tools only (such as MCP tools), not " +
                   py::str(py::type::of(tools.stray).attr("__qualname__")).cast<std::string>() +
                   ": Python tools go in ctx._pytools, the list of every tool of the graph (ctx = NodeContext(...); "
                   "ctx._pytools = [MyTool(), ...]), read by GraphEngine.compile");
             // `tools_from_python` takes a Python list, so the native tools are wrapped again as
             // Python objects. Order is kept, and a null entry goes in as None at its own position
             // instead of being dropped.
             py::list items;
             for (const auto& tool : tools.tools) items.append(tool ? py::cast(tool) : py::none());
             ctx.tools = graph::ToolSet(tools_from_python(items));
             ctx.model = std::move(model);
             ctx.instructions = std::move(instructions);
             // The default dict is a single object made when the constructor is bound and shared
             // by every call that omits the argument. It is only read here, and the context stores
             // the converted JSON, so contexts do not share settings through it.
             ctx.extra_config = python_to_json(extra_config);
             return ctx;
           }),
           "provider"_a = py::none(), "tools"_a = py::list(), "model"_a = "", "instructions"_a = "",
           "extra_config"_a = py::dict())
      .def_property(
          "provider", [](const NodeContext& self) { return llm::node_provider(self); },
          [](NodeContext& self, py::object value) {
            llm::set_node_provider(self, own_python_provider(std::move(value)));
          })
      .def_readwrite("model", &NodeContext::model)
      .def_readwrite("instructions", &NodeContext::instructions)
      .def_property(
          "extra_config", [](const NodeContext& self) { return json_to_python(self.extra_config); },
          [](NodeContext& self, py::handle value) { self.extra_config = python_to_json(value); });
}

// The value is held as JSON and converted where it crosses between Python and the engine, while
// `channel` and `mode` are plain fields.
void bind_channel_write(py::module_& m) {
  // The class was already registered by `declare_node_values`, and pybind11 refuses a second
  // `py::class_` for the same C++ type. This step therefore picks up the declared class and adds
  // its members.
  auto cls = declared_class<ChannelWrite, std::shared_ptr<ChannelWrite>>(m, "ChannelWrite");
  using Mode = ChannelWrite::Mode;
  // Must come before the constructor below: pybind11 converts a default argument when the function
  // is bound, and `Mode::REDUCE` can't be converted until its enum is registered. `export_values`
  // also puts the names on the class, so `ChannelWrite.OVERWRITE` works as well as
  // `ChannelWrite.Mode.OVERWRITE`.
  bind_enum<Mode>(cls, "Mode",
                  {{"REDUCE", Mode::REDUCE, "Feed the value through the channel's reducer. The default."},
                   {"OVERWRITE", Mode::OVERWRITE,
                    "Replace the channel's value outright, ignoring the reducer \u2014 the only way to shrink an "
                    "accumulating channel such as messages."}},
                  "What a write means for the channel's current value.")
      .export_values();
  // Conversion happens here, so a value that can't become JSON fails in the node's own line of
  // code, not later when the result is applied. `ChannelWrite("count", 1)` goes through the
  // reducer; the same call with `mode=OVERWRITE` replaces the value.
  cls.def(py::init([](std::string channel, py::handle value, ChannelWrite::Mode mode) {
            ChannelWrite write;
            write.channel = std::move(channel);
            write.value = python_to_json(value);
            write.mode = mode;
            return write;
          }),
          "channel"_a, "value"_a, "mode"_a = ChannelWrite::Mode::REDUCE)
      .def_readwrite("channel", &ChannelWrite::channel)
      .def_readwrite("mode", &ChannelWrite::mode)
      .def_property(
          "value", [](const ChannelWrite& self) { return json_to_python(self.value); },
          // The typed messages stay: only the JSON form changes.
          [](ChannelWrite& self, py::handle value) { self.value = python_to_json(value); })
      .def("__repr__", [](const ChannelWrite& self) {
        // The value is left out, and the mode shows only when it isn't the default: `<ChannelWrite
        // channel=count>` or `<ChannelWrite channel=count mode=OVERWRITE>`.
        std::string out = "<ChannelWrite channel=" + self.channel;
        if (self.mode == ChannelWrite::Mode::OVERWRITE) out += " mode=OVERWRITE";
        return out + ">";
      });
}

// The list overload first: a list of ProviderMessage is loaded as copies and
// taken over by the write; None falls through to the outcome overload, where
// it means "no outcome".
void bind_provider_messages_write(py::module_& m) {
  m.def(
      "provider_messages_write",
      [](std::vector<ovra::Message> messages, ChannelWrite::Mode mode) {
        return graph::provider_messages_write(std::move(messages), mode);
      },
      "messages"_a, "mode"_a = ChannelWrite::Mode::REDUCE);
  // The outcome is taken by const reference, so the Python caller's object stays usable after the
  // call.
  m.def(
      "provider_messages_write",
      [](const tarvello::ProviderOutcome& outcome, ChannelWrite::Mode mode) {
        return graph::provider_messages_write(outcome, mode);
      },
      "outcome"_a, "mode"_a = ChannelWrite::Mode::REDUCE);
}

// Like ChannelWrite, this completes a class declared earlier. `input` is converted on construction
// and on assignment; left out, it is converted from an empty dict.
void bind_send(py::module_& m) {
  declared_class<Send, std::shared_ptr<Send>>(m, "Send")
      .def(py::init([](std::string target_node, py::handle input) {
             Send send;
             send.target_node = std::move(target_node);
             send.input = python_to_json(input);
             return send;
           }),
           "target_node"_a, "input"_a = py::dict())
      .def_readwrite("target_node", &Send::target_node)
      .def_property(
          "input", [](const Send& self) { return json_to_python(self.input); },
          [](Send& self, py::handle value) { self.input = python_to_json(value); });
}

// The default for `updates` is converted to a Python object while binding, so the list class of
// ChannelWrite has to be registered before this runs. The `updates` setter assigns into the
// command's existing list, so a view obtained earlier refers to the same list and shows the new
// contents.
void bind_command(py::module_& m) {
  py::class_<Command, std::shared_ptr<Command>>(
      m, "Command",
      "Routing override: simultaneously update state and pick the next node, bypassing edge-based routing.")
      .def(py::init([](std::string goto_node, const WriteList& updates) {
             return Command{std::move(goto_node), updates};
           }),
           "goto_node"_a, "updates"_a = WriteList())
      .def_readwrite("goto_node", &Command::goto_node)
      .def_property(
          "updates",
          // A live view of the command's own list; it shares ownership of the command.
          [](const std::shared_ptr<Command>& self) { return std::shared_ptr<WriteList>(self, &self->updates); },
          [](Command& self, const WriteList& updates) { self.updates = updates; });
}

// Values are flags: `EVENTS | TOKENS` asks for both kinds, and `&` with one flag tests for it.
// These two overloads use the engine's own operators, so Python and C++ combine modes alike.
void bind_stream_mode(py::module_& m) {
  bind_enum<StreamMode>(m, "StreamMode",
                        {{"EVENTS", StreamMode::EVENTS},
                         {"TOKENS", StreamMode::TOKENS},
                         {"VALUES", StreamMode::VALUES},
                         {"UPDATES", StreamMode::UPDATES},
                         {"DEBUG", StreamMode::DEBUG},
                         {"ALL", StreamMode::ALL}},
                        "Bitfield selecting which event types to emit during run_stream(). Combine with "
                        "bitwise-or: StreamMode.EVENTS | StreamMode.TOKENS.",
                        py::arithmetic())
      .def(
          "__or__", [](StreamMode a, StreamMode b) { return a | b; }, "other"_a)
      .def(
          "__and__", [](StreamMode a, StreamMode b) { return a & b; }, "other"_a);
}

// An event can be made empty and filled field by field. Reading `data` goes through `to_json()`
// first, because the engine's field is not itself plain JSON; assigning converts the Python value
// back.
void bind_graph_event(py::module_& m) {
  py::class_<GraphEvent, std::shared_ptr<GraphEvent>> cls(
      m, "GraphEvent", "An event emitted during run_stream(). The `type` field selects interpretation of `data`.");
  // Bound ahead of the `type` field, so the signatures pybind11 writes for that field show the
  // Python name of the enum. Its values are not exported here, so they are spelled
  // `GraphEvent.Type.ERROR`.
  bind_enum<GraphEvent::Type>(cls, "Type",
                              {{"NODE_START", GraphEvent::Type::NODE_START},
                               {"NODE_END", GraphEvent::Type::NODE_END},
                               {"LLM_TOKEN", GraphEvent::Type::LLM_TOKEN},
                               {"CHANNEL_WRITE", GraphEvent::Type::CHANNEL_WRITE},
                               {"INTERRUPT", GraphEvent::Type::INTERRUPT},
                               {"ERROR", GraphEvent::Type::ERROR}});
  cls.def(py::init<>())
      .def_readwrite("type", &GraphEvent::type)
      .def_readwrite("node_name", &GraphEvent::node_name)
      .def_property(
          "data", [](const GraphEvent& self) { return json_to_python(self.data.to_json()); },
          [](GraphEvent& self, py::handle value) { self.data = python_to_json(value); });
  install_event_objects(cls);
}

}  // namespace

// Registers bare classes, without constructors or members, so that functions bound afterwards can
// name them in their signatures. It has to run before `init_node_context`, which fills in
// ChannelWrite and Send.
void declare_node_values(py::module_& m) {
  py::class_<ChannelWrite, std::shared_ptr<ChannelWrite>>(m, "ChannelWrite", "A write to a named state channel.");
  py::class_<Send, std::shared_ptr<Send>>(
      m, "Send",
      "Dynamic fan-out request. Returning Sends from run(input) dispatches the target node N times in "
      "parallel with distinct input dicts.");
  py::class_<CancelToken, std::shared_ptr<CancelToken>>(
      m, "CancelToken",
      "Cooperative cancel handle for an in-flight run. Callers may attach one to ``RunConfig.cancel_token``; "
      "nodes read ``input.ctx.cancel_token`` and pass it as ``request.cancel_token`` to a typed provider "
      "request or poll ``is_cancelled()`` for their own loops.");
}

// The order matters: `bind_channel_write` registers the Mode enum, which
// `bind_provider_messages_write` needs for its default arguments. Swapped, the module would fail
// while being imported.
void init_node_context(py::module_& m) {
  bind_node_context(m);
  bind_channel_write(m);
  bind_provider_messages_write(m);
  bind_send(m);
  bind_command(m);
  bind_stream_mode(m);
  bind_graph_event(m);
  // The engine's reserved node names, converted once at import. Rebinding these attributes in
  // Python does not change what the engine uses.
  m.attr("START_NODE") = graph::kStartNode;
  m.attr("END_NODE") = graph::kEndNode;
}

}  // namespace tarvello::pybind
