#pragma once
// The two JSON-RPC dialects of A2A, in one place: method names, enum
// spellings, part shapes, and the envelopes of requests and replies.
//
// Encoding follows the chosen dialect strictly. Decoding accepts either
// dialect's spelling of a value (a state, a role, a part), since agents that
// serve both mix them; what it cannot read it refuses with std::runtime_error
// rather than guessing.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/a2a/types.h"
#include "sdk/transport/redact.h"

namespace tarvello::a2a::wire {

// Bounds on what an agent may send: a reply body, one stream event, a whole
// stream, and the nesting of any JSON value in them.
inline constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxEventBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxStreamBytes = 16 * 1024 * 1024;
inline constexpr int kMaxDepth = 128;

enum class Method { SendMessage, SendStreamingMessage, GetTask, CancelTask };

const char* method_name(WireDialect dialect, Method method);
// Value of the A2A-Version request header.
const char* version_header(WireDialect dialect);

// Parses `text` as JSON under kMaxDepth; `what` names it in the error.
json parse(std::string_view text, const char* what);

json request_envelope(std::uint64_t id, Method method, WireDialect dialect, json params);
// The result member of a JSON-RPC reply; throws A2ARpcError for an error
// reply, whose text has `secrets` taken out. With an `id`, a reply that
// answers another request is malformed (an error reply may carry a null id).
json rpc_result(const json& reply, std::optional<std::uint64_t> id = std::nullopt,
                const ovra::transport::Secrets* secrets = nullptr);

json encode_send_params(const MessageSendParams& params, WireDialect dialect, const std::string& tenant);
json encode_task_query(const std::string& task_id, int history_length, WireDialect dialect, const std::string& tenant);
json encode_task_id(const std::string& task_id, const std::string& tenant);

Message decode_message(const json& value);
Task decode_task(const json& value);
// A send reply holds a task or a message; a message becomes a completed task
// whose status and history carry it.
Task decode_send_result(const json& result);
StreamEvent decode_stream_result(const json& result);
AgentCard decode_agent_card(json raw);

Task task_from_message(Message message);

}  // namespace tarvello::a2a::wire
