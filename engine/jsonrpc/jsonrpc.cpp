/*
 * Builds JSON-RPC messages as json objects and reads the loosely typed parts of a reply. Each
 * builder starts from the same envelope and adds its own members. The readers do not throw on a
 * value of the wrong type but leave the result empty.
 */
#include "engine/jsonrpc/jsonrpc.h"

#include <limits>
#include <utility>

namespace tarvello::jsonrpc {
namespace {

json envelope() {
  json message = json::object();
  message["jsonrpc"] = kVersion;
  return message;
}

}  // namespace

json request(json id, std::string_view method, json params) {
  json message = envelope();
  message["id"] = std::move(id);
  message["method"] = method;
  message["params"] = std::move(params);
  return message;
}

json notification(std::string_view method, json params) {
  json message = envelope();
  message["method"] = method;
  if (!params.is_null()) message["params"] = std::move(params);
  return message;
}

json result_reply(json id, json result) {
  json message = envelope();
  message["id"] = std::move(id);
  message["result"] = std::move(result);
  return message;
}

json error_reply(json id, std::int64_t code, std::string_view message_text) {
  json message = envelope();
  message["id"] = std::move(id);
  // Each inner pair starts with a string, so the json library makes this list an object, not an
  // array.
  message["error"] = {{"code", code}, {"message", message_text}};
  return message;
}

bool is_reply(const json& message) {
  // Only the presence of the keys counts: a null id or a null result still makes a reply.
  return message.is_object() && message.contains("id") && !message.contains("method") &&
         (message.contains("result") || message.contains("error"));
}

std::optional<std::int64_t> integer_id(const json& id) {
  constexpr auto kMax = std::uint64_t(std::numeric_limits<std::int64_t>::max());
  // Tested first because is_number_integer also accepts unsigned values, and 9223372036854775808
  // would turn negative in the conversion.
  if (id.is_number_unsigned()) {
    if (id.get<std::uint64_t>() > kMax) return std::nullopt;
    return static_cast<std::int64_t>(id.get<std::uint64_t>());
  }
  if (id.is_number_integer()) return id.get<std::int64_t>();
  return std::nullopt;
}

ErrorObject read_error(const json& error) {
  ErrorObject out;
  if (!error.is_object()) return out;
  if (auto code = error.find("code"); code != error.end() && code->is_number_integer()) {
    // Here 9223372036854775808 becomes 9223372036854775807, where integer_id would give no value.
    bool huge = code->is_number_unsigned() &&
                code->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max());
    out.code = huge ? std::numeric_limits<std::int64_t>::max() : code->get<std::int64_t>();
  }
  if (auto text = error.find("message"); text != error.end() && text->is_string())
    out.message = text->get<std::string>();
  return out;
}

}  // namespace tarvello::jsonrpc
