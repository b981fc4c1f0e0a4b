/*
 * Turns requests, notifications and replies into JSON-RPC text, and received text back into JSON
 * checked for size, NUL bytes and depth. An incoming message goes through parse_message first;
 * is_response and response_id then match it to a waiting call, and response_result unwraps it.
 * Error replies, malformed input and timeouts all leave as exceptions. The functions share no
 * mutable state, so overlapping requests can use them side by side.
 */
#include <stdexcept>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/base/json_parse.h"
#include "engine/jsonrpc/jsonrpc.h"
#include "engine/mcp/transport.h"

namespace tarvello::mcp::detail {
namespace {

// Server text inside our messages stays short and printable.
std::string excerpt(const std::string& text) {
  constexpr std::size_t kMax = 500;
  if (text.size() <= kMax) return text;
  return std::string(canonical::utf8_prefix(text, kMax)) + "...";
}

}  // namespace

// The limit is tested before each input byte, so an escape may run past it and the dots come on
// top: with max_bytes 4, "abc", a newline and "d" give abc\x0a... in the result.
std::string printable(std::string_view text, std::size_t max_bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= max_bytes) {
      out += "...";
      break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

json parse_message(std::string_view text) {
  // Size and NUL are checked before parsing, so an oversized message costs no parse.
  if (text.size() > kMaxMessageBytes)
    throw MCPError("MCP server sent a message larger than " + std::to_string(kMaxMessageBytes) + " bytes");
  if (text.find('\0') != std::string_view::npos) throw MCPError("MCP server sent a message with a NUL byte in it");
  try {
    return parse_json(text, kMaxJsonDepth);
  } catch (const JsonTooDeep&) {
    throw MCPError("MCP server sent a message nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  } catch (const json::parse_error& e) {
    // Where, not what: the parser's message quotes the server's text, which
    // may echo a secret and would be cut before any redaction.
    throw MCPError("MCP server sent a message that is not valid JSON (at byte " + std::to_string(e.byte) + ")");
  }
}

namespace {
std::string dump_outgoing(const json& message) {
  try {
    // Strict mode makes dump throw on invalid UTF-8, so the caller's bad argument is reported
    // rather than sent altered.
    return message.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::type_error&) {
    throw std::invalid_argument("MCP request holds text that is not valid UTF-8");
  }
}
}  // namespace

std::string request_text(std::int64_t id, const std::string& method, const json& params) {
  return dump_outgoing(jsonrpc::request(id, method, params));
}

std::string notification_text(const std::string& method, const json& params) {
  return dump_outgoing(jsonrpc::notification(method, params));
}

bool is_response(const json& message) { return jsonrpc::is_reply(message); }

// An id that yields no integer becomes -1, which matches no request, since the HTTP session
// numbers its own from 1. The message must have an "id": operator[] on a const object does not add
// a missing key.
std::int64_t response_id(const json& message) { return jsonrpc::integer_id(message["id"]).value_or(-1); }

// An "error" member wins over any "result". The redactor may be empty, and the text is then used
// as it is.
json response_result(const json& message, const std::function<std::string(std::string)>& redact) {
  auto error = message.find("error");
  if (error == message.end()) return message["result"];
  jsonrpc::ErrorObject e = jsonrpc::read_error(*error);
  std::string text = "MCP error";
  if (e.code) text += " " + std::to_string(*e.code);
  // A secret is taken out before the cut, so that no piece of it survives.
  if (e.message) text += ": " + excerpt(redact ? redact(*e.message) : *e.message);
  throw MCPError(text);
}

std::string answer_server_request(const json& message) {
  json answer = message["method"] == "ping" ? jsonrpc::result_reply(message["id"], json::object())
                                            : jsonrpc::error_reply(message["id"], -32601, "Method not found");
  // Unlike dump_outgoing, invalid UTF-8 is replaced here instead of throwing.
  return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
  // Ten years is as good as forever, and far from overflowing the clock.
  constexpr auto kFar = std::chrono::hours(24 * 365 * 10);
  // Only the upper end is capped; a zero or negative timeout gives a deadline that has already
  // been reached.
  auto wait = timeout > kFar ? std::chrono::duration_cast<std::chrono::milliseconds>(kFar) : timeout;
  return Clock::now() + wait;
}

void throw_timeout(const std::string& method, std::chrono::milliseconds timeout) {
  throw TimedOut(method, "MCP request '" + method + "' timed out after " + std::to_string(timeout.count()) + " ms");
}

}  // namespace tarvello::mcp::detail
