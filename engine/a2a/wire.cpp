/*
 * Translates between A2A's JSON and the program's own message, task, event and card structs, in
 * both protocol dialects. Requests go out through the encode functions and are wrapped by
 * request_envelope. Replies come back through parse, then rpc_result, which checks the envelope
 * and hands its result to one of the decoders. The encoders take the dialect as an argument, while
 * the decoders take none and recognise the shape from the members present. Nothing mutable is
 * shared between calls. Unreadable agent data ends in std::runtime_error, an agent's own error
 * reply in A2ARpcError, and a caller's bad argument in std::invalid_argument.
 */
#include "engine/a2a/wire.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "engine/a2a/errors.h"
#include "engine/core/canonical/canonical_json.h"
#include "engine/core/base/json_members.h"
#include "engine/core/base/json_parse.h"
#include "engine/jsonrpc/jsonrpc.h"

namespace tarvello::a2a::wire {
namespace {

// Being [[noreturn]], it may stand as the last statement of a function that returns a value, as in
// role_of and decode_stream_result.
[[noreturn]] void malformed(const std::string& what) { throw std::runtime_error("A2A agent sent a malformed " + what); }

// --- reading ----------------------------------------------------------------

// A member of the wrong type names the piece being read and the member.
auto malformed_member(const char* where) {
  // The lambda keeps only the pointer, so `where` must outlive it; the callers here pass string
  // literals down. It returns the exception instead of throwing it.
  return [where](const char* key, MemberFault fault) {
    // A fault other than the three tested falls through to the string wording. A number under
    // contextId of a task gives "A2A agent sent a malformed task (contextId is not a string)".
    const char* why = fault == MemberFault::NotFlag       ? " is not a boolean)"
                      : fault == MemberFault::NotList     ? " is not a list)"
                      : fault == MemberFault::NotTextItem ? " holds a non-string)"
                                                          : " is not a string)";
    return std::runtime_error("A2A agent sent a malformed " + std::string(where) + " (" + key + why);
  };
}

// Absent and null members read as empty: agents leave out what they lack.
std::string text_of(const json& object, const char* key, const char* where) {
  return optional_member<std::string>(object, key, malformed_member(where)).value_or(std::string());
}

// Unlike text_of, keeps an absent member apart from an empty string, for fields whose presence
// matters when they are written again.
std::optional<std::string> optional_text(const json& object, const char* key, const char* where) {
  return optional_member<std::string>(object, key, malformed_member(where));
}

bool flag_of(const json& object, const char* key, const char* where) {
  return optional_member<bool>(object, key, malformed_member(where)).value_or(false);
}

// Returns a reference, not a copy: the shared empty array gives the absent case something that
// outlives the call, so callers can loop without a null check.
const json& array_of(const json& object, const char* key, const char* where) {
  static const json empty = json::array();
  const json* v = list_member(object, key, malformed_member(where));
  return v == nullptr ? empty : *v;
}

std::vector<std::string> texts_of(const json& object, const char* key, const char* where) {
  auto texts = optional_member<std::vector<std::string>>(object, key, malformed_member(where));
  return texts ? std::move(*texts) : std::vector<std::string>();
}

// Takes the member whatever its JSON type. A null json stands for "absent", which is what the
// encoders test before they write metadata.
json json_of(const json& object, const char* key) {
  const json* v = find_member(object, key);
  return v == nullptr ? json() : *v;
}

void require_object(const json& value, const char* where) {
  if (!value.is_object()) malformed(std::string(where) + " (not an object)");
}

// Both dialects' spellings: "input-required" and "TASK_STATE_INPUT_REQUIRED".
TaskState state_of(const std::string& text) {
  std::string s = text;
  // Only prefixed text is folded. The prefix is 11 characters long, so "TASK_STATE_INPUT_REQUIRED"
  // becomes "INPUT_REQUIRED" and then "input-required"; a bare "COMPLETED" stays as it is and ends
  // up Unknown.
  if (s.rfind("TASK_STATE_", 0) == 0) {
    s = s.substr(11);
    for (auto& c : s) c = c == '_' ? '-' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (s == "submitted") return TaskState::Submitted;
  if (s == "working") return TaskState::Working;
  if (s == "input-required") return TaskState::InputRequired;
  if (s == "completed") return TaskState::Completed;
  if (s == "canceled" || s == "cancelled") return TaskState::Canceled;
  if (s == "failed") return TaskState::Failed;
  if (s == "rejected") return TaskState::Rejected;
  if (s == "auth-required") return TaskState::AuthRequired;
  // A new or missing state is not an error: the task stays readable, and ends_stream does not take
  // Unknown for an end.
  return TaskState::Unknown;
}

// Stricter than state_of: the match is exact, and any other text, the empty string included, is
// refused.
Role role_of(const std::string& text) {
  if (text == "agent" || text == "ROLE_AGENT") return Role::Agent;
  if (text == "user" || text == "ROLE_USER") return Role::User;
  malformed("message (unknown role)");
}

// Brings both shapes to one Part: kind says which of text, file and data is filled, and file uses
// the 0.3 member names whichever dialect it came in.
Part decode_part(const json& value) {
  require_object(value, "part");
  Part part;
  part.metadata = json_of(value, "metadata");
  part.media_type = text_of(value, "mediaType", "part");
  // A tagged part keeps its kind as sent, without a check against the known three; encode_part
  // makes that check when a part is written.
  if (find_member(value, "kind") != nullptr) {  // tagged 0.3 shape
    part.kind = text_of(value, "kind", "part");
    part.text = text_of(value, "text", "part");
    part.file = json_of(value, "file");
    part.data = json_of(value, "data");
    return part;
  }
  // An untagged part is classified by the members it has, and the first match wins: one with both
  // text and data becomes a text part and its data is not read.
  if (find_member(value, "text") != nullptr) {
    part.kind = "text";
    part.text = text_of(value, "text", "part");
  } else if (find_member(value, "raw") != nullptr || find_member(value, "url") != nullptr) {
    part.kind = "file";
    // Renames the 1.0 members to the 0.3 file object: raw to bytes, url to uri, filename to name,
    // mediaType to mimeType. encode_part maps them back, so a change here needs its counterpart
    // there.
    json file = json::object();
    if (const json* raw = find_member(value, "raw")) file["bytes"] = *raw;
    if (const json* url = find_member(value, "url")) file["uri"] = *url;
    if (const json* name = find_member(value, "filename")) file["name"] = *name;
    if (!part.media_type.empty()) file["mimeType"] = part.media_type;
    part.file = std::move(file);
  } else if (find_member(value, "data") != nullptr) {
    part.kind = "data";
    part.data = json_of(value, "data");
  } else {
    malformed("part (no text, file or data)");
  }
  return part;
}

// `where` names the owner when the parts member itself is not a list; a fault inside an element is
// reported as a "part". Without the member the result is an empty vector.
std::vector<Part> decode_parts(const json& object, const char* where) {
  std::vector<Part> parts;
  for (const auto& p : array_of(object, "parts", where)) parts.push_back(decode_part(p));
  return parts;
}

// Only the shape is enforced: a status without a state decodes as Unknown, and one without a
// timestamp leaves it unset.
TaskStatus decode_status(const json& value) {
  require_object(value, "task status");
  TaskStatus status;
  status.state = state_of(text_of(value, "state", "task status"));
  if (const json* m = find_member(value, "message")) status.message = decode_message(*m);
  status.timestamp = optional_text(value, "timestamp", "task status");
  return status;
}

Artifact decode_artifact(const json& value) {
  require_object(value, "artifact");
  Artifact artifact;
  artifact.artifact_id = text_of(value, "artifactId", "artifact");
  artifact.parts = decode_parts(value, "artifact");
  artifact.name = optional_text(value, "name", "artifact");
  artifact.description = optional_text(value, "description", "artifact");
  artifact.metadata = json_of(value, "metadata");
  return artifact;
}

// Tells a bare message from a bare task for decode_send_result. A kind tag settles it alone;
// without one, a messageId counts only when there is no status beside it.
bool is_message(const json& value) {
  if (const json* kind = find_member(value, "kind")) return kind->is_string() && *kind == "message";
  return find_member(value, "messageId") != nullptr && find_member(value, "status") == nullptr;
}

// Status updates of the 1.0 dialect carry no final flag: a state that ends or
// interrupts the task is the last one the stream sends.
bool ends_stream(TaskState state) {
  // Lists the states that keep the stream open, so InputRequired and AuthRequired end it just as
  // Completed does.
  return state != TaskState::Submitted && state != TaskState::Working && state != TaskState::Unknown;
}

TaskStatusUpdateEvent decode_status_update(const json& value) {
  require_object(value, "status update");
  TaskStatusUpdateEvent event;
  event.task_id = text_of(value, "taskId", "status update");
  event.context_id = text_of(value, "contextId", "status update");
  const json* status = find_member(value, "status");
  // The status is mandatory here, whereas decode_task accepts a task without one: an update with
  // no status would report nothing.
  if (status == nullptr) malformed("status update (no status)");
  event.status = decode_status(*status);
  // A final flag that was sent wins over the state, even a false one beside "completed". The
  // fallback reads event.status, so the status has to be decoded first.
  event.final = find_member(value, "final") != nullptr ? flag_of(value, "final", "status update")
                                                       : ends_stream(event.status.state);
  event.metadata = json_of(value, "metadata");
  return event;
}

TaskArtifactUpdateEvent decode_artifact_update(const json& value) {
  require_object(value, "artifact update");
  TaskArtifactUpdateEvent event;
  event.task_id = text_of(value, "taskId", "artifact update");
  event.context_id = text_of(value, "contextId", "artifact update");
  const json* artifact = find_member(value, "artifact");
  // As with a status update, the payload is required, while missing append and lastChunk flags
  // read as false.
  if (artifact == nullptr) malformed("artifact update (no artifact)");
  event.artifact = decode_artifact(*artifact);
  event.append = flag_of(value, "append", "artifact update");
  event.last_chunk = flag_of(value, "lastChunk", "artifact update");
  event.metadata = json_of(value, "metadata");
  return event;
}

// --- writing ----------------------------------------------------------------

json encode_part(const Part& part, WireDialect dialect) {
  // The kind chooses the member to write, so an unknown one would yield a part without content. It
  // is the caller's mistake, hence invalid_argument and not the runtime_error used for agents.
  if (part.kind != "text" && part.kind != "file" && part.kind != "data") {
    throw std::invalid_argument("an A2A part's kind must be \"text\", \"file\" or \"data\"");
  }
  json out = json::object();
  if (dialect == WireDialect::V0_3) {
    out["kind"] = part.kind;
    if (part.kind == "text") out["text"] = part.text;
    // In 0.3 a null file or data is sent as an empty object. The 1.0 branch writes data as it is,
    // null included, and adds no file members when file is not an object.
    if (part.kind == "file") out["file"] = part.file.is_null() ? json::object() : part.file;
    if (part.kind == "data") out["data"] = part.data.is_null() ? json::object() : part.data;
  } else {
    if (part.kind == "text") out["text"] = part.text;
    if (part.kind == "data") out["data"] = part.data;
    if (part.kind == "file" && part.file.is_object()) {
      if (const json* b = find_member(part.file, "bytes")) out["raw"] = *b;
      if (const json* u = find_member(part.file, "uri")) out["url"] = *u;
      if (const json* n = find_member(part.file, "name")) out["filename"] = *n;
      if (const json* t = find_member(part.file, "mimeType")) out["mediaType"] = *t;
    }
    // Runs after the file members so that it overrides them: a file with mimeType "image/png" and
    // a media_type of "image/jpeg" goes out as "image/jpeg". The 0.3 branch does not send
    // media_type.
    if (!part.media_type.empty()) out["mediaType"] = part.media_type;
  }
  if (!part.metadata.is_null()) out["metadata"] = part.metadata;
  return out;
}

json encode_message(const Message& message, WireDialect dialect) {
  json out = json::object();
  bool v03 = dialect == WireDialect::V0_3;
  // Only 0.3 tags its objects with a kind; is_message and decode_stream_result look for the same
  // tag when reading.
  if (v03) out["kind"] = "message";
  out["messageId"] = message.message_id;
  out["role"] = message.role == Role::Agent ? (v03 ? "agent" : "ROLE_AGENT") : (v03 ? "user" : "ROLE_USER");
  json parts = json::array();
  for (const auto& p : message.parts) parts.push_back(encode_part(p, dialect));
  out["parts"] = std::move(parts);
  // Optional members are left out when unset or empty, not sent as null or as an empty list.
  if (message.task_id) out["taskId"] = *message.task_id;
  if (message.context_id) out["contextId"] = *message.context_id;
  if (!message.reference_task_ids.empty()) out["referenceTaskIds"] = message.reference_task_ids;
  if (!message.extensions.empty()) out["extensions"] = message.extensions;
  if (!message.metadata.is_null()) out["metadata"] = message.metadata;
  return out;
}

// Takes 64 bits so that both callers' lengths fit without narrowing. Zero passes; each caller
// decides what to do with it.
void check_history_length(std::int64_t n) {
  if (n < 0) throw std::invalid_argument("history_length must not be negative");
}

}  // namespace

const char* method_name(WireDialect dialect, Method method) {
  bool v03 = dialect == WireDialect::V0_3;
  switch (method) {
    case Method::SendMessage: return v03 ? "message/send" : "SendMessage";
    case Method::SendStreamingMessage: return v03 ? "message/stream" : "SendStreamingMessage";
    case Method::GetTask: return v03 ? "tasks/get" : "GetTask";
    case Method::CancelTask: return v03 ? "tasks/cancel" : "CancelTask";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "";
}

const char* version_header(WireDialect dialect) { return dialect == WireDialect::V0_3 ? "0.3" : "1.0"; }

json parse(std::string_view text, const char* what) {
  // The parser would take a NUL for the end of the text: a reply is its whole text.
  if (text.find('\0') != std::string_view::npos) throw std::runtime_error(std::string(what) + " holds a NUL byte");
  // Both parser failures become std::runtime_error carrying `what`, so callers handle bad JSON and
  // malformed members alike.
  try {
    return parse_json(text, kMaxDepth);
  } catch (const JsonTooDeep&) {
    throw std::runtime_error(std::string(what) + " nests deeper than " + std::to_string(kMaxDepth) + " levels");
  } catch (const json::exception&) {  // a syntax error, or a number too large for a double
    throw std::runtime_error(std::string(what) + " is not valid JSON");
  }
}

json request_envelope(std::uint64_t id, Method method, WireDialect dialect, json params) {
  return jsonrpc::request(id, method_name(dialect, method), std::move(params));
}

// Checks run from the envelope inwards: version, id, error, then result. An error member therefore
// wins over a result sent beside it, and without an `id` the reply's own id is not looked at.
json rpc_result(const json& reply, std::optional<std::uint64_t> id, const ovra::transport::Secrets* secrets) {
  require_object(reply, "JSON-RPC reply");
  const json* version = find_member(reply, "jsonrpc");
  if (version == nullptr || *version != jsonrpc::kVersion) malformed("JSON-RPC reply (no \"jsonrpc\": \"2.0\")");
  const json* error = find_member(reply, "error");
  if (id) {
    // A reply answers its own request; only an error about a request the
    // agent could not read carries a null id.
    const json* reply_id = find_member(reply, "id");
    auto number = reply_id != nullptr ? jsonrpc::integer_id(*reply_id) : std::nullopt;
    // The sign is tested before the cast: -1 would otherwise turn into 18446744073709551615 and
    // could equal a huge request id.
    bool same = number && *number >= 0 && std::uint64_t(*number) == *id;
    // For request 7, a reply with id 7 passes and one with id 8 is refused even if it is an error.
    // A reply without an id passes only together with an error.
    if (!same && !(reply_id == nullptr && error != nullptr)) malformed("JSON-RPC reply (its id is not the request's)");
  }
  if (error != nullptr) {
    jsonrpc::ErrorObject e = jsonrpc::read_error(*error);
    if (!e.code) malformed("JSON-RPC error (no integer code)");
    std::int64_t n = *e.code;
    // A2ARpcError carries a 32-bit code, so the range is checked before the cast below could
    // change the number.
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
      malformed("JSON-RPC error (code out of range)");
    }
    std::string text = e.message.value_or(std::string());
    // An agent may quote the caller's token back: it goes before the cut, so
    // that no piece of it survives.
    if (secrets != nullptr) text = secrets->redact(std::move(text));
    // The agent's text is kept short; the cut lands on a character boundary.
    constexpr std::size_t kMaxText = 1024;
    // The limit counts bytes, not characters, and the three dots come on top of it.
    if (text.size() > kMaxText) text = std::string(canonical::utf8_prefix(text, kMaxText)) + "...";
    // An empty message drops the colon too: code -5 alone reads "A2A agent error -5", with text
    // "A2A agent error -5: text".
    throw A2ARpcError(static_cast<std::int32_t>(n),
                      "A2A agent error " + std::to_string(n) + (text.empty() ? "" : ": " + text));
  }
  // A plain find also accepts a result that is present but null. Such a null is returned as it is,
  // and decoders that require an object refuse it.
  auto it = reply.find("result");
  if (it == reply.end()) malformed("JSON-RPC reply (neither result nor error)");
  return *it;
}

json encode_send_params(const MessageSendParams& params, WireDialect dialect, const std::string& tenant) {
  json out = json::object();
  // The tenant exists only in 1.0 requests; for 0.3 it is dropped silently.
  if (!tenant.empty() && dialect == WireDialect::V1_0) out["tenant"] = tenant;
  out["message"] = encode_message(params.message, dialect);
  if (params.configuration) {
    const auto& c = *params.configuration;
    json config = json::object();
    if (!c.accepted_output_modes.empty()) config["acceptedOutputModes"] = c.accepted_output_modes;
    // A length set explicitly is sent even when it is zero, unlike in encode_task_query, because
    // here the optional already tells "not set" apart.
    if (c.history_length) {
      check_history_length(*c.history_length);
      config["historyLength"] = *c.history_length;
    }
    // The dialects ask opposite questions: blocking true is sent as "blocking": true in 0.3 and as
    // "returnImmediately": false in 1.0. Unset, neither is sent and the choice is the agent's.
    if (c.blocking) {
      if (dialect == WireDialect::V0_3)
        config["blocking"] = *c.blocking;
      else
        config["returnImmediately"] = !*c.blocking;
    }
    out["configuration"] = std::move(config);
  }
  if (!params.metadata.is_null()) out["metadata"] = params.metadata;
  return out;
}

json encode_task_query(const std::string& task_id, int history_length, WireDialect dialect, const std::string& tenant) {
  check_history_length(history_length);
  // encode_task_id knows no dialect and writes any tenant that is not empty, so the 0.3 case has
  // to blank it here.
  json out = encode_task_id(task_id, dialect == WireDialect::V1_0 ? tenant : std::string());
  // Zero asks for the agent's default history rather than for none.
  if (history_length > 0) out["historyLength"] = history_length;
  return out;
}

// Callers that use this directly must pass an empty tenant for 0.3 themselves.
json encode_task_id(const std::string& task_id, const std::string& tenant) {
  json out = json::object();
  if (!tenant.empty()) out["tenant"] = tenant;
  out["id"] = task_id;
  return out;
}

Message decode_message(const json& value) {
  require_object(value, "message");
  Message message;
  message.message_id = text_of(value, "messageId", "message");
  // Without a role the Message keeps its default one; a role that is present must be one role_of
  // knows.
  if (find_member(value, "role") != nullptr) message.role = role_of(text_of(value, "role", "message"));
  message.parts = decode_parts(value, "message");
  message.task_id = optional_text(value, "taskId", "message");
  // An empty id means the same as none. Resetting it keeps encode_message from sending "taskId":
  // "" if the message is written again; the context id is treated likewise.
  if (message.task_id && message.task_id->empty()) message.task_id.reset();
  message.context_id = optional_text(value, "contextId", "message");
  if (message.context_id && message.context_id->empty()) message.context_id.reset();
  message.reference_task_ids = texts_of(value, "referenceTaskIds", "message");
  message.extensions = texts_of(value, "extensions", "message");
  message.metadata = json_of(value, "metadata");
  return message;
}

Task decode_task(const json& value) {
  require_object(value, "task");
  Task task;
  task.id = text_of(value, "id", "task");
  task.context_id = text_of(value, "contextId", "task");
  // A task without a status keeps the default TaskStatus and is not refused.
  if (const json* status = find_member(value, "status")) task.status = decode_status(*status);
  for (const auto& a : array_of(value, "artifacts", "task")) task.artifacts.push_back(decode_artifact(a));
  for (const auto& m : array_of(value, "history", "task")) task.history.push_back(decode_message(m));
  task.metadata = json_of(value, "metadata");
  return task;
}

Task task_from_message(Message message) {
  Task task;
  task.id = message.task_id.value_or("");
  task.context_id = message.context_id.value_or("");
  task.status.state = TaskState::Completed;
  // History takes a copy first, because the next line moves the message away; swapping the two
  // would store an emptied message. The ids above are read before the move for the same reason.
  task.history.push_back(message);
  task.status.message = std::move(message);
  return task;
}

// Tries the wrapped 1.0 form first, a member called task or message, then the bare 0.3 payload.
// What is_message does not recognise is read as a task.
Task decode_send_result(const json& result) {
  require_object(result, "send result");
  if (const json* t = find_member(result, "task")) return decode_task(*t);
  if (const json* m = find_member(result, "message")) return task_from_message(decode_message(*m));
  if (is_message(result)) return task_from_message(decode_message(result));
  return decode_task(result);
}

StreamEvent decode_stream_result(const json& result) {
  require_object(result, "stream event");
  StreamEvent event;
  // The helpers set the type and its payload together, so the type names the member that was
  // filled. They work on the one `event` by reference.
  auto as_task = [&](Task task) {
    event.type = StreamEvent::Type::Task;
    event.task = std::move(task);
    return event;
  };
  auto as_status = [&](const json& v) {
    event.type = StreamEvent::Type::StatusUpdate;
    event.status_update = decode_status_update(v);
    return event;
  };
  auto as_artifact = [&](const json& v) {
    event.type = StreamEvent::Type::ArtifactUpdate;
    event.artifact_update = decode_artifact_update(v);
    return event;
  };
  // 1.0: a one-member object naming the payload.
  if (const json* v = find_member(result, "statusUpdate")) return as_status(*v);
  if (const json* v = find_member(result, "artifactUpdate")) return as_artifact(*v);
  if (const json* v = find_member(result, "task")) return as_task(decode_task(*v));
  // Message events have no type of their own: they surface as a Task event holding a completed
  // task, in either dialect.
  if (const json* v = find_member(result, "message")) return as_task(task_from_message(decode_message(*v)));
  // 0.3: the payload itself, tagged with its kind.
  std::string kind = text_of(result, "kind", "stream event");
  if (kind == "status-update") return as_status(result);
  if (kind == "artifact-update") return as_artifact(result);
  if (kind == "task") return as_task(decode_task(result));
  if (kind == "message") return as_task(task_from_message(decode_message(result)));
  malformed("stream event (unknown kind)");
}

// Reduces both card forms to one list of interfaces plus the card-level url, version and
// transport, filling whichever side the agent left out from the other.
AgentCard decode_agent_card(json raw) {
  require_object(raw, "agent card");
  AgentCard card;
  card.name = text_of(raw, "name", "agent card");
  card.description = text_of(raw, "description", "agent card");
  card.version = text_of(raw, "version", "agent card");
  card.url = text_of(raw, "url", "agent card");
  card.protocol_version = text_of(raw, "protocolVersion", "agent card");
  // Read by hand, not with text_of, so that an absent member leaves the card's default transport
  // in place instead of replacing it with an empty string.
  if (const json* t = find_member(raw, "preferredTransport")) {
    if (!t->is_string()) malformed("agent card (preferredTransport is not a string)");
    card.preferred_transport = t->get<std::string>();
  }
  card.default_input_modes = texts_of(raw, "defaultInputModes", "agent card");
  card.default_output_modes = texts_of(raw, "defaultOutputModes", "agent card");
  if (const json* caps = find_member(raw, "capabilities")) {
    card.streaming = flag_of(*caps, "streaming", "agent card capabilities");
    card.push_notifications = flag_of(*caps, "pushNotifications", "agent card capabilities");
    card.extended_card = flag_of(*caps, "extendedAgentCard", "agent card capabilities");
  }
  card.supports_authenticated_extended = flag_of(raw, "supportsAuthenticatedExtendedCard", "agent card");
  for (const auto& i : array_of(raw, "supportedInterfaces", "agent card")) {
    require_object(i, "agent interface");
    card.supported_interfaces.push_back(
        {text_of(i, "url", "agent interface"), text_of(i, "protocolBinding", "agent interface"),
         text_of(i, "protocolVersion", "agent interface"), text_of(i, "tenant", "agent interface")});
  }
  // The presence of supportedInterfaces decides the form: when that list has entries,
  // additionalInterfaces is not read at all.
  if (card.supported_interfaces.empty()) {
    // A 0.3 card: its main interface and the additional ones.
    if (!card.url.empty()) {
      card.supported_interfaces.push_back({card.url, card.preferred_transport, card.protocol_version, ""});
    }
    for (const auto& i : array_of(raw, "additionalInterfaces", "agent card")) {
      require_object(i, "agent interface");
      AgentInterface extra{text_of(i, "url", "agent interface"), text_of(i, "transport", "agent interface"),
                           card.protocol_version, ""};
      // Skips an additional entry that repeats the main interface, comparing both url and
      // transport: the same url under another transport is kept. Repeats among the additional
      // entries themselves are not looked for.
      if (extra.url != card.url || extra.protocol_binding != card.preferred_transport) {
        card.supported_interfaces.push_back(std::move(extra));
      }
    }
  } else {
    // The first listed interface stands in for missing card-level fields; values the card gives
    // itself are kept.
    if (card.url.empty()) card.url = card.supported_interfaces.front().url;
    if (card.protocol_version.empty()) card.protocol_version = card.supported_interfaces.front().protocol_version;
    // Asks the raw card and not the field, which may already hold a default and so cannot show
    // whether the agent named a transport.
    if (find_member(raw, "preferredTransport") == nullptr) {
      card.preferred_transport = card.supported_interfaces.front().protocol_binding;
    }
  }
  // A skill may be a plain string or an object; either way one string is kept, the id or, if that
  // is empty, the name.
  for (const auto& s : array_of(raw, "skills", "agent card")) {
    if (s.is_string()) {
      card.skills.push_back(s.get<std::string>());
      continue;
    }
    require_object(s, "agent skill");
    std::string id = text_of(s, "id", "agent skill");
    card.skills.push_back(id.empty() ? text_of(s, "name", "agent skill") : id);
  }
  // Moved last: every read above goes through `raw`, which is of no use after this.
  card.raw = std::move(raw);
  return card;
}

}  // namespace tarvello::a2a::wire
