// The a2a submodule: A2A records, the client, and streamed events delivered
// to a Python callback.
//
// Records are values: list, JSON and optional-record fields read as fresh
// copies, while a record or enumeration field held by value (a task's status,
// the params' message, a role, a state) reads as a view tied to its owner.
#include "module/common.h"

#include <atomic>
#include <cmath>
#include <cstdint>

#include "engine/a2a/client.h"
#include "engine/a2a/types.h"
#include "engine/core/canonical/canonical_json.h"
#include "module/interruptible_call.h"
#include "module/topics.h"
#include "module/translators.h"

namespace tarvello::pybind {
namespace {

namespace a2a = tarvello::a2a;

// Owned by the submodule, which lives as long as the interpreter.
// Display text: invalid bytes are replaced, so a repr never raises.
py::str display(const std::string& text) {
  // The size is passed explicitly, so a NUL byte inside the text does not end it. With "replace",
  // the three bytes 'a', 0xFF, 'b' come out as 'a', U+FFFD, 'b', where a strict conversion would
  // raise.
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  // Null means that Python has already set an error, such as MemoryError; the exception carries
  // that error on to the caller.
  if (s == nullptr) throw py::error_already_set();
  // The decoder returns a new reference, which is taken over here; borrowing it would add a second
  // count and leak the string.
  return py::reinterpret_steal<py::str>(s);
}

// The first 40 bytes of a text, cut back to a character boundary.
std::string excerpt(const std::string& text) {
  // The limit counts bytes, not characters, and leaves out the dots: 40 ASCII letters come back
  // whole, 41 come back as the first 40 plus "...", 43 bytes in all.
  constexpr std::size_t kLimit = 40;
  if (text.size() <= kLimit) return text;
  // A two-byte character lying on bytes 40 and 41 is dropped whole, which leaves 39 bytes before
  // the dots.
  return std::string(canonical::utf8_prefix(text, kLimit)) + "...";
}

// --- field helpers ------------------------------------------------------------

// A list field: read as a new list of copies, written as a whole.
template <class C, class T>
void list_property(py::class_<C>& cls, const char* name, std::vector<T> C::*field) {
  // Because the getter builds a new list, task.history.append(m) changes a temporary and leaves
  // the task as it was. Callers read the list, change it and assign it back; the setter then
  // replaces the whole vector.
  cls.def_property(
      name, [field](const C& self) { return std::vector<T>(self.*field); },
      [field](C& self, std::vector<T> value) { self.*field = std::move(value); });
}

// The same copying read as list_property but with no setter, so assigning to the attribute raises
// AttributeError.
template <class C, class T>
void readonly_list(py::class_<C>& cls, const char* name, std::vector<T> C::*field) {
  cls.def_property_readonly(name, [field](const C& self) { return std::vector<T>(self.*field); });
}

// An optional record field: read as None or a copy, written as a copy.
template <class C, class T>
void optional_record(py::class_<C>& cls, const char* name, std::optional<T> C::*field) {
  // Assigning None clears the field. Changing an attribute of the record that was read alters the
  // copy alone, so it has to be assigned back to take effect.
  cls.def_property(
      name, [field](const C& self) { return std::optional<T>(self.*field); },
      [field](C& self, std::optional<T> value) { self.*field = std::move(value); });
}

// An optional id read as text: absent reads as "", and "" makes it absent.
template <class C>
void optional_id(py::class_<C>& cls, const char* name, std::optional<std::string> C::*field) {
  // Python cannot tell an absent id from one that is present but empty, as both read as "".
  cls.def_property(
      name, [field](const C& self) { return (self.*field).value_or(std::string()); },
      [field](C& self, std::string value) {
        // Without this branch, assigning "" would store a present, empty id. None is not accepted
        // here: the setter takes a string, so pybind11 raises TypeError.
        if (value.empty())
          (self.*field).reset();
        else
          self.*field = std::move(value);
      });
}

// --- records --------------------------------------------------------------------

void bind_message_records(py::module_& m) {
  // kind is a plain string that Python may set freely, and nothing here ties it to the fields that
  // are filled in.
  py::class_<a2a::Part> part(m, "Part", "Text, file or data fragment; media_type is a 1.0 field.");
  part.def(py::init<>())
      .def_static(
          "text_part", [](std::string text) { return a2a::Part::text_part(std::move(text)); }, "text"_a)
      .def_readwrite("kind", &a2a::Part::kind)
      .def_readwrite("text", &a2a::Part::text)
      .def_readwrite("media_type", &a2a::Part::media_type)
      .def_readwrite("file", &a2a::Part::file)
      .def_readwrite("data", &a2a::Part::data)
      .def_readwrite("metadata", &a2a::Part::metadata)
      .def("__repr__", [](const a2a::Part& p) {
        // Only a part of kind "text" shows its content, shortened by excerpt so that a long text
        // does not flood the repr. A text part holding "hi" prints as <a2a.Part kind=text
        // text="hi">.
        std::string suffix = p.kind == "text" ? " text=\"" + excerpt(p.text) + "\"" : std::string();
        // kind and text may hold bytes that are not valid UTF-8, so the line is decoded by display
        // and not returned as a std::string, whose conversion could raise.
        return display("<a2a.Part kind=" + p.kind + suffix + ">");
      });

  // The class object is named because the list and id helpers take it by reference and return
  // nothing, which breaks the chain of def calls.
  py::class_<a2a::Message> message(m, "Message", "Owned user-or-agent turn; assign detached parts to update it.");
  message.def(py::init<>())
      .def_readwrite("message_id", &a2a::Message::message_id)
      .def_readwrite("role", &a2a::Message::role);
  list_property(message, "parts", &a2a::Message::parts);
  // Reads as "" until an id is set, so callers test for emptiness and not for None.
  optional_id(message, "task_id", &a2a::Message::task_id);
  optional_id(message, "context_id", &a2a::Message::context_id);
  list_property(message, "reference_task_ids", &a2a::Message::reference_task_ids);
  list_property(message, "extensions", &a2a::Message::extensions);
  message.def_readwrite("metadata", &a2a::Message::metadata);

  py::class_<a2a::Artifact> artifact(m, "Artifact");
  artifact.def(py::init<>())
      .def_readwrite("artifact_id", &a2a::Artifact::artifact_id)
      .def_readwrite("name", &a2a::Artifact::name)
      .def_readwrite("description", &a2a::Artifact::description);
  list_property(artifact, "parts", &a2a::Artifact::parts);
  artifact.def_readwrite("metadata", &a2a::Artifact::metadata);

  // Registered after Message, since the optional message field refers to that class in its
  // signature.
  py::class_<a2a::TaskStatus> status(m, "TaskStatus");
  status.def(py::init<>())
      .def_readwrite("state", &a2a::TaskStatus::state)
      .def_readwrite("timestamp", &a2a::TaskStatus::timestamp);
  optional_record(status, "message", &a2a::TaskStatus::message);

  // state is a read-only shortcut to status.state. To change it, write task.status.state: status
  // is held by value and read as a view, so that write reaches the task.
  py::class_<a2a::Task> task(m, "Task", "Native task result with status, artifacts and full message history.");
  task.def(py::init<>())
      .def_readwrite("id", &a2a::Task::id)
      .def_readwrite("context_id", &a2a::Task::context_id)
      .def_property_readonly("state", [](const a2a::Task& t) { return t.status.state; })
      .def_readwrite("status", &a2a::Task::status);
  // Each read copies the full history, so a loop should fetch the list once and not index the
  // attribute on every turn.
  list_property(task, "history", &a2a::Task::history);
  list_property(task, "artifacts", &a2a::Task::artifacts);
  task.def_readwrite("metadata", &a2a::Task::metadata).def("__repr__", [](const a2a::Task& t) {
    return display("<a2a.Task id=" + t.id + " state=" + a2a::task_state_to_string(t.status.state) + ">");
  });
}

void bind_send_records(py::module_& m) {
  py::class_<a2a::MessageSendConfiguration> config(m, "MessageSendConfiguration");
  config.def(py::init<>());
  list_property(config, "accepted_output_modes", &a2a::MessageSendConfiguration::accepted_output_modes);
  config.def_readwrite("blocking", &a2a::MessageSendConfiguration::blocking)
      .def_readwrite("history_length", &a2a::MessageSendConfiguration::history_length);

  py::class_<a2a::MessageSendParams> params(m, "MessageSendParams");
  // message is a view, so params.message.role = r changes the params in place. configuration
  // behaves differently: it is an optional read as a copy, so params.configuration.blocking = True
  // is lost. Build the configuration first, then assign it.
  params.def(py::init<>()).def_readwrite("message", &a2a::MessageSendParams::message);
  optional_record(params, "configuration", &a2a::MessageSendParams::configuration);
  params.def_readwrite("metadata", &a2a::MessageSendParams::metadata);
}

// Event classes hand out copies only: an event stays the snapshot it was.
void bind_stream_events(py::module_& m) {
  // status goes through a copying lambda because def_readonly would hand out a view of the nested
  // record. def_readonly bars replacing the field but not writing to the fields of a TaskStatus,
  // so event.status.state = s would then change the event itself.
  py::class_<a2a::TaskStatusUpdateEvent>(m, "TaskStatusUpdateEvent")
      .def_readonly("task_id", &a2a::TaskStatusUpdateEvent::task_id)
      .def_readonly("context_id", &a2a::TaskStatusUpdateEvent::context_id)
      .def_readonly("final", &a2a::TaskStatusUpdateEvent::final)
      .def_property_readonly("status", [](const a2a::TaskStatusUpdateEvent& e) { return a2a::TaskStatus(e.status); })
      .def_readonly("metadata", &a2a::TaskStatusUpdateEvent::metadata);

  // artifact is copied for the same reason as the status above: Artifact has writable fields, and
  // a view would let Python alter the event through them.
  py::class_<a2a::TaskArtifactUpdateEvent>(m, "TaskArtifactUpdateEvent")
      .def_readonly("task_id", &a2a::TaskArtifactUpdateEvent::task_id)
      .def_readonly("context_id", &a2a::TaskArtifactUpdateEvent::context_id)
      .def_readonly("append", &a2a::TaskArtifactUpdateEvent::append)
      .def_readonly("last_chunk", &a2a::TaskArtifactUpdateEvent::last_chunk)
      .def_property_readonly("artifact",
                             [](const a2a::TaskArtifactUpdateEvent& e) { return a2a::Artifact(e.artifact); })
      .def_readonly("metadata", &a2a::TaskArtifactUpdateEvent::metadata);

  using Event = a2a::StreamEvent;
  py::class_<Event> event(m, "StreamEvent", "Owned native SSE event snapshot.");
  // The enum is registered with the class as its scope, so Python finds it as StreamEvent.Type and
  // not at module level.
  bind_enum<Event::Type>(event, "Type",
                         {{"StatusUpdate", Event::Type::StatusUpdate},
                          {"ArtifactUpdate", Event::Type::ArtifactUpdate},
                          {"Task", Event::Type::Task}});
  // These lambdas return by value, so the payload records are copies too; binding the members with
  // def_readonly would expose them in place.
  event.def_property_readonly("type", [](const Event& e) { return e.type; })
      .def_property_readonly("status_update", [](const Event& e) { return e.status_update; })
      .def_property_readonly("artifact_update", [](const Event& e) { return e.artifact_update; })
      .def_property_readonly("task", [](const Event& e) { return e.task; })
      .def("is_final", &Event::is_final);
}

void bind_agent_card(py::module_& m) {
  py::class_<a2a::AgentInterface>(m, "AgentInterface")
      .def(py::init<>())
      .def_readwrite("url", &a2a::AgentInterface::url)
      .def_readwrite("protocol_binding", &a2a::AgentInterface::protocol_binding)
      .def_readwrite("protocol_version", &a2a::AgentInterface::protocol_version)
      .def_readwrite("tenant", &a2a::AgentInterface::tenant);

  using Card = a2a::AgentCard;
  // A card can be constructed from Python but not filled in, as its fields have no setters; a new
  // one keeps its default values.
  py::class_<Card> card(m, "AgentCard", "Discovery observation; client caches its independent native copy.");
  card.def(py::init<>())
      .def_readonly("name", &Card::name)
      .def_readonly("description", &Card::description)
      .def_readonly("url", &Card::url)
      .def_readonly("version", &Card::version)
      .def_readonly("protocol_version", &Card::protocol_version)
      .def_readonly("preferred_transport", &Card::preferred_transport);
  readonly_list(card, "default_input_modes", &Card::default_input_modes);
  readonly_list(card, "default_output_modes", &Card::default_output_modes);
  card.def_readonly("streaming", &Card::streaming)
      .def_readonly("push_notifications", &Card::push_notifications)
      .def_readonly("extended_card", &Card::extended_card)
      .def_readonly("supports_authenticated_extended", &Card::supports_authenticated_extended);
  // The interfaces in the returned list are copies with writable fields, so editing one has no
  // effect on the card.
  readonly_list(card, "supported_interfaces", &Card::supported_interfaces);
  readonly_list(card, "skills", &Card::skills);
  // The repr gives the number of skills and not their names: a card with three skills ends in
  // skills=[3]>.
  card.def_readonly("raw", &Card::raw).def("__repr__", [](const Card& c) {
    return display("<a2a.AgentCard name=" + c.name + " url=" + c.url + " skills=[" + std::to_string(c.skills.size()) +
                   "]>");
  });
}

// --- client ---------------------------------------------------------------------

bool deliver_a2a_stream_event(const py::function& on_event, const a2a::StreamEvent& event,
                              const std::atomic<bool>& caller_left) {
  // A stream still running while the interpreter exits (a daemon thread)
  // ends here rather than taking the GIL from a finalising interpreter.
  if (python_finalizing()) throw std::runtime_error("A2A stream stopped: the interpreter is shutting down");
  // The observer runs while the GIL is released, so it must be taken before the flag is read and
  // before any Python object is made or called.
  GilHold gil;
  // The caller left on Ctrl-C (it set the flag with the GIL held): the
  // callback sees nothing more, and reading stops here.
  if (caller_left.load()) return true;
  // The callback gets an object of its own and may keep it after it returns, when the engine's
  // event may be gone.
  py::object snapshot = py::cast(a2a::StreamEvent(event));
  // The verdict answers whether to stop: true ends the reading, as the early return above does. A
  // callback with no return statement yields None, which casts to false, so the stream goes on.
  py::object verdict = call_python(on_event, snapshot);
  // True, False, None or a number-protocol truth value; anything else (a
  // str, a list) is a cast error rather than Python's length fallback.
  return verdict.cast<bool>();
}

// A stream waits interruptibly, as the other calls do: on the main thread
// Ctrl-C ends the wait at once and stops the stream at its next event. The
// callable lives in a holder whose last release takes the GIL, so the engine
// may drop its copies of the observer on any thread.
template <class Start>
a2a::Task stream_interruptibly(a2a::A2AClient& c, py::function on_event, Start start) {
  std::shared_ptr<py::function> holder = make_gil_safe(std::move(on_event));
  // Shared and atomic because the waiting thread sets it while the stream may still be delivering
  // events, and because the stream can outlive this stack frame after an interrupt.
  auto caller_left = std::make_shared<std::atomic<bool>>(false);
  // Captures both pointers by value, so each copy the engine makes of the observer keeps the
  // callable and the flag alive.
  a2a::A2AClient::Observer observer = [holder, caller_left](const a2a::StreamEvent& event) {
    return deliver_a2a_stream_event(*holder, event, *caller_left);
  };
  // start and observer are moved into the closure because the call may still be running after this
  // function has left with KeyboardInterrupt. start holds the client by reference, which is why
  // keep_python_self(c) is passed along. The last argument is the action for an abandoned wait: it
  // raises the flag that deliver_a2a_stream_event checks before each callback.
  return call_interruptibly([start = std::move(start), observer = std::move(observer)] { return start(observer); },
                            keep_python_self(c), [caller_left] { caller_left->store(true); });
}

void set_timeout(a2a::A2AClient& client, double seconds) {
  // Refuses NaN and infinities first, as converting them to an integer is undefined. The bounds
  // are those of a signed 32-bit integer and apply before the fraction is cut, so 2147483647.5 is
  // refused although it would truncate into range.
  if (!std::isfinite(seconds) || seconds < -2147483648.0 || seconds > 2147483647.0) {
    throw py::value_error("seconds must fit the whole-second timeout range");
  }
  // Fractions are cut toward zero, not rounded: 2.9 becomes 2, -1.5 becomes -1, and 0.5 becomes 0.
  // Zero and negative values are passed on to the client as they are.
  client.set_timeout(std::chrono::seconds(static_cast<std::int64_t>(std::trunc(seconds))));
}

// Calls that talk to the server go through call_interruptibly or stream_interruptibly, and a new
// one should too, or it would hold the GIL for the whole exchange. The setters and wire_dialect
// are called directly. Where a name has two overloads, pybind11 tries them in order: a str matches
// the text form, and a MessageSendParams falls through to the params form.
void bind_client(py::module_& m) {
  using Client = a2a::A2AClient;
  using Params = a2a::MessageSendParams;
  py::class_<Client, std::shared_ptr<Client>>(
      m, "A2AClient", "Thread-safe native A2A client; discovery and successful probes select the actual wire dialect.")
      .def(py::init([](std::string base_url) {
             // Must come before the next line, which moves the string away; in the other order it
             // would read a moved-from value.
             register_url_secrets(base_url);
             return std::make_shared<Client>(std::move(base_url));
           }),
           "base_url"_a)
      .def("set_timeout", &set_timeout, "seconds"_a)
      .def("wire_dialect", &Client::wire_dialect,
           "None until the first card-selected RPC or successful probe; forced discovery resets selection.")
      .def(
          "set_authorization_header",
          [](Client& c, std::string value) {
            // Reads the value before it is moved into the client, and so registers it before any
            // request can carry it.
            register_header_secret(value);
            c.set_authorization_header(std::move(value));
          },
          "authorization_header"_a)
      .def(
          "fetch_agent_card",
          [](Client& c, bool force) {
            // The closure refers to the client by reference, so keep_python_self(c) accompanies
            // the call; the flag is a plain copy.
            return call_interruptibly([&c, force] { return c.fetch_agent_card(force); }, keep_python_self(c));
          },
          "force"_a = false)
      .def(
          "send_message",
          [](Client& c, std::string text, std::string task_id, std::string context_id) {
            // The strings arrive by value and are moved into the closure, so the call owns its
            // arguments and needs no Python object while the GIL is released. An omitted id is
            // passed on as "".
            return call_interruptibly(
                [&c, text = std::move(text), task_id = std::move(task_id), context_id = std::move(context_id)] {
                  return c.send_message_sync(text, task_id, context_id);
                },
                keep_python_self(c));
          },
          "text"_a, "task_id"_a = "", "context_id"_a = "")
      .def(
          "send_message",
          [](Client& c, const Params& params) {
            // The engine reads its own copy: the caller's record may change
            // under another thread once the GIL is released.
            return call_interruptibly([&c, copy = Params(params)] { return c.send_message_sync(copy); },
                                      keep_python_self(c));
          },
          "params"_a)
      .def(
          "send_message_stream",
          [](Client& c, std::string text, py::function on_event, std::string task_id, std::string context_id) {
            // The lambda is the start step: stream_interruptibly builds the observer around
            // on_event and hands it in, so this code does not touch the Python callable again.
            return stream_interruptibly(c, std::move(on_event),
                                        [&c, text = std::move(text), task_id = std::move(task_id),
                                         context_id = std::move(context_id)](const Client::Observer& observer) {
                                          return c.send_message_stream(text, observer, task_id, context_id);
                                        });
          },
          "text"_a, "on_event"_a, "task_id"_a = "", "context_id"_a = "")
      .def(
          "send_message_stream",
          [](Client& c, const Params& params, py::function on_event) {
            // The params are copied while the GIL is still held, for the same reason as in
            // send_message: another thread may change the caller's record during the stream.
            return stream_interruptibly(c, std::move(on_event),
                                        [&c, copy = Params(params)](const Client::Observer& observer) {
                                          return c.send_message_stream(copy, observer);
                                        });
          },
          "params"_a, "on_event"_a)
      .def(
          "get_task",
          [](Client& c, std::string task_id, std::int32_t history_length) {
            // history_length is a 32-bit integer, so a Python int outside that range is refused
            // with TypeError before the call starts; the default 0 is passed on unchanged.
            return call_interruptibly(
                [&c, task_id = std::move(task_id), history_length] { return c.get_task(task_id, history_length); },
                keep_python_self(c));
          },
          "task_id"_a, "history_length"_a = 0)
      .def(
          "cancel_task",
          [](Client& c, std::string task_id) {
            return call_interruptibly([&c, task_id = std::move(task_id)] { return c.cancel_task(task_id); },
                                      keep_python_self(c));
          },
          "task_id"_a)
      .def_property_readonly("base_url", [](const Client& c) { return c.base_url(); });
}

}  // namespace

void init_a2a(py::module_& m) {
  py::module_ a2a_module = m.def_submodule("a2a", "Native A2A JSON-RPC discovery, tasks and streaming over HTTP.");

  register_a2a_translators(a2a_module);

  // The enums are registered ahead of the classes that use them, so that the signatures of fields
  // such as role and state name the Python types.
  bind_enum<a2a::WireDialect>(a2a_module, "WireDialect",
                              {{"V0_3", a2a::WireDialect::V0_3}, {"V1_0", a2a::WireDialect::V1_0}});
  bind_enum<a2a::TaskState>(a2a_module, "TaskState",
                            {{"Submitted", a2a::TaskState::Submitted},
                             {"Working", a2a::TaskState::Working},
                             {"InputRequired", a2a::TaskState::InputRequired},
                             {"Completed", a2a::TaskState::Completed},
                             {"Canceled", a2a::TaskState::Canceled},
                             {"Failed", a2a::TaskState::Failed},
                             {"Rejected", a2a::TaskState::Rejected},
                             {"AuthRequired", a2a::TaskState::AuthRequired},
                             {"Unknown", a2a::TaskState::Unknown}});
  bind_enum<a2a::Role>(a2a_module, "Role", {{"User", a2a::Role::User}, {"Agent", a2a::Role::Agent}});

  // The order follows the dependencies: send parameters hold a Message, stream events hold the
  // status, artifact and task records, and the client's methods take or return classes from the
  // earlier groups. Conversions look types up at call time, but signatures are fixed at
  // registration.
  bind_message_records(a2a_module);
  bind_send_records(a2a_module);
  bind_stream_events(a2a_module);
  bind_agent_card(a2a_module);
  bind_client(a2a_module);
}

}  // namespace tarvello::pybind
