// Message parts, the validated inline image, the native views and
// ProviderMessage. Value records are copied in and out: no SDK value keeps a
// reference to a Python object, and no Python object points into a record
// that Python can change.
#include "module/common.h"

#include <memory>
#include <vector>

#include "bindings/provider_types/native_views.h"
#include "bindings/provider_types/registration.h"
#include "module/sdk_json.h"
#include "sdk/core/image.h"
#include "sdk/core/limits.h"
#include "sdk/core/message.h"

namespace tarvello::pybind::provider_types {
namespace {

// The helpers below take a Class reference, so they work only for classes declared with this
// shared_ptr holder.
template <class T>
using Class = py::class_<T, std::shared_ptr<T>>;

// A read-write attribute holding an SDK JSON document. The new value is
// converted before the old one is released, so a refused value changes nothing.
template <class T>
void def_json(Class<T>& cls, const char* name, ovra::json::DocumentPtr T::*field) {
  // The getter converts anew on each read. Both lambdas copy the member pointer, so they do not
  // depend on the arguments of def_json after it returns.
  cls.def_property(
      name, [field](const T& self) { return sdk_json_to_python(self.*field); },
      [field](T& self, py::object value) { self.*field = sdk_json_from_python(value); });
}

// Builds the whole image first and validates it last, so mime, data and detail are judged together
// against kImageSizeLimit. A refused image raises ValueError and never reaches Python.
std::shared_ptr<ovra::Image> make_image(std::string mime, std::string data, ovra::ImageDetail detail) {
  auto image = std::make_shared<ovra::Image>();
  image->mime = std::move(mime);
  // The bytes sit behind a shared pointer to const, so copying an Image shares them instead of
  // duplicating the payload.
  image->data = std::make_shared<const std::string>(std::move(data));
  image->detail = detail;
  if (!ovra::valid_image(*image, ovra::kImageSizeLimit)) throw py::value_error("Invalid inline provider image");
  return image;
}

// Enumeration fields of mutable records are read by value: a member read
// earlier must not change when the field is assigned afterwards.
template <class T, class E>
void def_enum(Class<T>& cls, const char* name, E T::*field) {
  // def_readwrite would return a reference into the record. With a copy, role = m.role keeps its
  // old value after m.role is assigned another one.
  cls.def_property(
      name, [field](const T& self) { return self.*field; }, [field](T& self, E value) { self.*field = value; });
}

// Raises UnicodeDecodeError on bytes that are not UTF-8 instead of replacing them. The new
// reference is stolen, so the returned object owns it.
py::object decoded(const std::string& bytes) {
  PyObject* s = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

}  // namespace

void bind_message_values(py::module_& m) {
  // The twelve classes Text..Thought, each with its no-argument constructor
  // and plain attributes; JSON attributes and argument constructors follow.
  Class<ovra::Text> text(m, "Text");
  // The variable is kept because the constructor that takes a value is added to this class further
  // down.
  text.def(py::init<>()).def_readwrite("value", &ovra::Text::value);

  Class<ovra::Refusal>(m, "Refusal")
      .def(py::init<>())
      .def_readwrite("text", &ovra::Refusal::text)
      .def_readwrite("raw_code", &ovra::Refusal::raw_code);

  // Only the plain attributes are bound here; input and wire_metadata hold JSON documents and are
  // added below through def_json.
  Class<ovra::ToolCall> tool_call(m, "ProviderToolCall");
  tool_call.def(py::init<>()).def_readwrite("id", &ovra::ToolCall::id).def_readwrite("name", &ovra::ToolCall::name);
  def_enum(tool_call, "kind", &ovra::ToolCall::kind);
  tool_call.def_readwrite("wire_type", &ovra::ToolCall::wire_type);

  // The counterpart of ProviderToolCall for a call that could not be accepted: it has a
  // raw_fragment and a reason where the other has input.
  Class<ovra::InvalidToolCall> invalid_call(m, "InvalidToolCall");
  invalid_call.def(py::init<>())
      .def_readwrite("id", &ovra::InvalidToolCall::id)
      .def_readwrite("name", &ovra::InvalidToolCall::name);
  def_enum(invalid_call, "kind", &ovra::InvalidToolCall::kind);
  invalid_call.def_readwrite("raw_fragment", &ovra::InvalidToolCall::raw_fragment);
  def_enum(invalid_call, "reason", &ovra::InvalidToolCall::reason);
  invalid_call.def_readwrite("wire_type", &ovra::InvalidToolCall::wire_type);

  Class<ovra::Thinking> thinking(m, "Thinking");
  thinking.def(py::init<>())
      .def_readwrite("text", &ovra::Thinking::text)
      .def_readwrite("signature", &ovra::Thinking::signature);

  Class<ovra::RedactedThinking>(m, "RedactedThinking")
      .def(py::init<>())
      .def_readwrite("data", &ovra::RedactedThinking::data);

  Class<ovra::ServerToolResult> server_result(m, "ServerToolResult");
  server_result.def(py::init<>())
      .def_readwrite("tool_use_id", &ovra::ServerToolResult::tool_use_id)
      .def_readwrite("wire_type", &ovra::ServerToolResult::wire_type);

  Class<ovra::ToolResultHostMetadata>(m, "ToolResultHostMetadata")
      .def(py::init<>())
      .def_readwrite("name", &ovra::ToolResultHostMetadata::name)
      .def_readwrite("status", &ovra::ToolResultHostMetadata::status)
      .def_readwrite("retryable", &ovra::ToolResultHostMetadata::retryable)
      .def_readwrite("effect_uncertain", &ovra::ToolResultHostMetadata::effect_uncertain);

  Class<ovra::ToolResult> tool_result(m, "ProviderToolResult");
  tool_result.def(py::init<>())
      .def_readwrite("tool_use_id", &ovra::ToolResult::tool_use_id)
      .def_readwrite("content", &ovra::ToolResult::content)
      .def_readwrite("is_error", &ovra::ToolResult::is_error)
      // Copies both ways: the host metadata read is not a view of the result.
      .def_property(
          "host", [](const ovra::ToolResult& self) { return self.host; },
          [](ovra::ToolResult& self, std::optional<ovra::ToolResultHostMetadata> host) {
            // None from Python arrives as an empty optional, so assigning None removes the host
            // metadata.
            self.host = std::move(host);
          });

  Class<ovra::Reasoning>(m, "Reasoning")
      .def(py::init<>())
      .def_readwrite("id", &ovra::Reasoning::id)
      .def_readwrite("summary", &ovra::Reasoning::summary)
      .def_readwrite("encrypted_content", &ovra::Reasoning::encrypted_content)
      .def_readwrite("status", &ovra::Reasoning::status)
      .def_readwrite("content", &ovra::Reasoning::content);

  Class<ovra::Opaque> opaque(m, "Opaque");
  opaque.def(py::init<>()).def_readwrite("wire_type", &ovra::Opaque::wire_type);

  Class<ovra::Thought>(m, "Thought")
      .def(py::init<>())
      .def_readwrite("summary", &ovra::Thought::summary)
      .def_readwrite("signature", &ovra::Thought::signature);

  // pybind11 tries constructors in the order they were registered. Text() matches the one without
  // arguments above, and Text("hi") falls through to this one.
  text.def(py::init([](std::string value) { return ovra::Text{std::move(value)}; }), "value"_a);
  // The None default becomes an empty optional, so Thinking("x") has no signature, which differs
  // from one with an empty string.
  thinking.def(py::init([](std::string thinking_text, std::optional<std::string> signature) {
                 return ovra::Thinking{std::move(thinking_text), std::move(signature)};
               }),
               "text"_a, "signature"_a = py::none());
  tool_result.def(py::init([](std::string tool_use_id, std::string content, bool is_error) {
                    // The values fill the members of ovra::ToolResult by position, so this line
                    // must change with any reordering of that struct. Host metadata starts empty
                    // and can be set through the host attribute.
                    return ovra::ToolResult{std::move(tool_use_id), std::move(content), is_error, std::nullopt};
                  }),
                  "tool_use_id"_a, "content"_a, "is_error"_a = false);
  // Editing a dict read from one of these JSON attributes changes only the Python copy; assign it
  // back to change the record.
  def_json(tool_call, "input", &ovra::ToolCall::input);
  def_json(tool_call, "wire_metadata", &ovra::ToolCall::wire_metadata);
  def_json(invalid_call, "wire_metadata", &ovra::InvalidToolCall::wire_metadata);
  def_json(server_result, "content", &ovra::ServerToolResult::content);
  def_json(opaque, "wire_metadata", &ovra::Opaque::wire_metadata);

  // The validated image: checked once when made, never changed afterwards.
  Class<ovra::Image>(m, "ProviderImage")
      .def(py::init(&make_image), "mime"_a, "data"_a, "detail"_a = ovra::ImageDetail::Auto)
      .def_readonly("mime", &ovra::Image::mime)
      .def_readonly("detail", &ovra::Image::detail)
      .def_property_readonly("data", [](const ovra::Image& self) -> py::object {
        // make_image always sets data, so None can come only from an image that was made
        // elsewhere.
        if (!self.data) return py::none();
        return decoded(*self.data);
      });

  // Has no constructor and exposes a single flag. Python gets this view from the native property
  // of ProviderMessage and cannot change the state behind it.
  py::class_<NativeReplayView>(m, "NativeReplay").def_property_readonly("complete", [](const NativeReplayView& v) {
    return v.state->complete;
  });
  // Also read-only and without a constructor. The family name is copied into a std::string before
  // it is converted for Python.
  py::class_<NativeContextView>(m, "NativeContext")
      .def_property_readonly("model", [](const NativeContextView& v) { return v.context->model; })
      .def_property_readonly(
          "family",
          [](const NativeContextView& v) { return std::string(ovra::NativeContext::family_name(v.context->family)); })
      .def_property_readonly("replay_eligible", [](const NativeContextView& v) { return v.context->replay_eligible; });

  // The default role is converted to Python while this constructor is registered, so the Role
  // enum, which is not registered in this function, must be registered before it runs.
  Class<ovra::Message> message(m, "ProviderMessage");
  message
      .def(py::init([](ovra::Role role, std::vector<ovra::MessagePart> parts, std::string id) {
             // Members are set by name, so this does not depend on their order in ovra::Message.
             // native and wire_output keep their C++ defaults, and Python has no setter for
             // either.
             ovra::Message made;
             made.id = std::move(id);
             made.role = role;
             made.parts = std::move(parts);
             return made;
           }),
           "role"_a = ovra::Role::Assistant, "parts"_a = std::vector<ovra::MessagePart>(), "id"_a = "")
      .def_readwrite("id", &ovra::Message::id);
  def_enum(message, "role", &ovra::Message::role);
  // Appending to message.parts changes only the list that the read returned. To add a part, take
  // the list, append to it and assign the whole list back.
  message
      // A new list of copies on read; a whole new list of copies on write,
      // taken only once every element converted.
      .def_property(
          "parts", [](const ovra::Message& self) { return self.parts; },
          [](ovra::Message& self, std::vector<ovra::MessagePart> parts) { self.parts = std::move(parts); })
      .def_property_readonly("native",
                             [](const ovra::Message& self) -> py::object {
                               // A message without native state gives None, so Python code must
                               // test for it before reading complete.
                               if (!self.native) return py::none();
                               return py::cast(NativeReplayView{self.native});
                             })
      .def_property_readonly("wire_output",
                             [](const ovra::Message& self) { return sdk_json_to_python(self.wire_output); });
}

}  // namespace tarvello::pybind::provider_types
