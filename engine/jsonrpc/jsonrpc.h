#pragma once
// JSON-RPC 2.0 envelopes, shared by the protocol clients (MCP, A2A): how a
// request, a notification and a reply are written, and how a reply's id and
// error object are read. What a client does with a malformed reply (refuse
// it, or name what it could read) stays with the client.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/base/json.h"

namespace tarvello::jsonrpc {

inline constexpr const char* kVersion = "2.0";

// {"jsonrpc": "2.0", "id": id, "method": method, "params": params}
json request(json id, std::string_view method, json params);
// {"jsonrpc": "2.0", "method": method, "params": params}; no params member when params is null.
json notification(std::string_view method, json params);
// {"jsonrpc": "2.0", "id": id, "result": result}
json result_reply(json id, json result);
// {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}
json error_reply(json id, std::int64_t code, std::string_view message);

// A message that answers a request: an object with an id, a result or an
// error, and no method.
bool is_reply(const json& message);

// An integer id that fits a std::int64_t; no value for any other id.
std::optional<std::int64_t> integer_id(const json& id);

// What an error object says: its code when that is an integer (one above
// the range of std::int64_t reads as its largest value), and its message
// when that is a string.
struct ErrorObject {
  std::optional<std::int64_t> code;
  std::optional<std::string> message;
};
ErrorObject read_error(const json& error);

}  // namespace tarvello::jsonrpc
