// Portable chat records: ToolCall, ChatMessage, ChatTool, GeneratedArtifact.
#include "engine/core/base/chat.h"
#include "module/common.h"
#include "module/topics.h"

namespace tarvello::pybind {
namespace {

// Adds constructors and fields to the ToolCall type that declare_chat_records registers. pybind11
// tries overloads in the order they are defined, so a bare ToolCall() takes the default
// constructor, while ToolCall(name="search") fails that one and reaches the keyword form, with id
// and arguments as empty strings.
void bind_tool_call(py::module_& m) {
  declared_class<ToolCall, std::shared_ptr<ToolCall>>(m, "ToolCall")
      .def(py::init<>())
      .def(py::init([](std::string id, std::string name, std::string arguments) {
             // Matched by position, and all three are strings: changing the order on either side
             // would still compile but put values in the wrong fields.
             return ToolCall{std::move(id), std::move(name), std::move(arguments)};
           }),
           "id"_a = "", "name"_a = "", "arguments"_a = "")
      .def_readwrite("id", &ToolCall::id)
      .def_readwrite("name", &ToolCall::name)
      .def_readwrite("arguments", &ToolCall::arguments);
}

// The keyword constructor covers six fields. The tool_status, tool_retryable,
// tool_effect_uncertain, reasoning and reasoning_details fields keep what a default ChatMessage
// gives them until Python assigns the attributes.
void bind_chat_message(py::module_& m) {
  declared_class<ChatMessage, std::shared_ptr<ChatMessage>>(m, "ChatMessage")
      .def(py::init<>())
      .def(py::init([](std::string role, std::string content, const RecordList<ToolCall>& tool_calls,
                       std::string tool_call_id, std::string tool_name, std::vector<std::string> image_urls) {
             ChatMessage msg;
             msg.role = std::move(role);
             msg.content = std::move(content);
             // Copied, not moved, because the argument is a const reference. The default list is
             // converted once, when the constructor is bound, and serves every call that omits
             // tool_calls, so each message needs a list of its own.
             msg.tool_calls = tool_calls;
             msg.tool_call_id = std::move(tool_call_id);
             msg.tool_name = std::move(tool_name);
             msg.image_urls = std::move(image_urls);
             return msg;
           }),
           "role"_a = "", "content"_a = "", "tool_calls"_a = RecordList<ToolCall>(), "tool_call_id"_a = "",
           "tool_name"_a = "", "image_urls"_a = std::vector<std::string>())
      .def_readwrite("role", &ChatMessage::role)
      .def_readwrite("content", &ChatMessage::content)
      .def_property(
          "tool_calls",
          // A live view of the message's own list; it shares ownership of the message.
          [](const std::shared_ptr<ChatMessage>& self) {
            // The pointer addresses the member but counts as a share of the message, so a view
            // kept in Python outlives the last direct reference to its message. It needs self as a
            // shared_ptr, hence the shared_ptr holder. The setter assigns into this same member,
            // so a view taken earlier refers to the newly assigned list.
            return std::shared_ptr<RecordList<ToolCall>>(self, &self->tool_calls);
          },
          [](ChatMessage& self, const RecordList<ToolCall>& calls) { self.tool_calls = calls; })
      .def_readwrite("tool_call_id", &ChatMessage::tool_call_id)
      .def_readwrite("tool_name", &ChatMessage::tool_name)
      .def_readwrite("image_urls", &ChatMessage::image_urls)
      .def_readwrite("tool_status", &ChatMessage::tool_status)
      .def_readwrite("tool_retryable", &ChatMessage::tool_retryable)
      .def_readwrite("tool_effect_uncertain", &ChatMessage::tool_effect_uncertain)
      .def_readwrite("reasoning", &ChatMessage::reasoning)
      .def_property(
          "reasoning_details", [](const ChatMessage& self) -> const json& { return self.reasoning_details; },
          [](ChatMessage& self, json value) { self.reasoning_details = std::move(value); });
}

void bind_chat_tool(py::module_& m) {
  declared_class<ChatTool, std::shared_ptr<ChatTool>>(m, "ChatTool")
      .def(py::init<>())
      .def(py::init([](std::string name, std::string description, py::object parameters) {
             // Converting to json here also means the default dict, one object shared by all
             // calls, is never stored in a tool.
             return ChatTool{std::move(name), std::move(description), python_to_json(parameters)};
           }),
           "name"_a = "", "description"_a = "", "parameters"_a = py::dict())
      .def_readwrite("name", &ChatTool::name)
      .def_readwrite("description", &ChatTool::description)
      .def_property(
          "parameters", [](const ChatTool& self) -> const json& { return self.parameters; },
          [](ChatTool& self, json value) { self.parameters = std::move(value); });
}

// Unlike the other three records, this type is registered and filled in one step. pybind11 refuses
// a second registration of a type, so also declaring it in declare_chat_records would make this
// call throw.
void bind_generated_artifact(py::module_& m) {
  py::class_<GeneratedArtifact, std::shared_ptr<GeneratedArtifact>>(m, "GeneratedArtifact")
      .def(py::init<>())
      .def_readwrite("kind", &GeneratedArtifact::kind)
      .def_readwrite("mime_type", &GeneratedArtifact::mime_type)
      .def_readwrite("base64_data", &GeneratedArtifact::base64_data)
      .def_readwrite("url", &GeneratedArtifact::url)
      .def_readwrite("file_id", &GeneratedArtifact::file_id)
      .def_property(
          "metadata", [](const GeneratedArtifact& self) -> const json& { return self.metadata; },
          [](GeneratedArtifact& self, json value) { self.metadata = std::move(value); });
}

}  // namespace

// Registers the types without members, so that signatures bound between this and init_chat_records
// can already show their Python names; pybind11 writes a signature's text when the function is
// defined.
void declare_chat_records(py::module_& m) {
  py::class_<ToolCall, std::shared_ptr<ToolCall>>(m, "ToolCall");
  py::class_<ChatMessage, std::shared_ptr<ChatMessage>>(
      m, "ChatMessage", "Portable graph message projection; not native replay custody.");
  py::class_<ChatTool, std::shared_ptr<ChatTool>>(m, "ChatTool");
}

void init_chat_records(py::module_& m) {
  bind_tool_call(m);
  bind_chat_message(m);
  bind_chat_tool(m);
  bind_generated_artifact(m);
}

}  // namespace tarvello::pybind
