/*
 * Converts chat messages to and from JSON objects. Writing puts role and content in every object
 * and adds the other fields when they differ from their defaults; reading goes through small
 * helpers that leave the default in place for an absent or null key, so an omitted field survives
 * the round trip. A text or flag of the wrong kind ends the read with std::invalid_argument, while
 * unknown keys are ignored.
 */
#include "engine/core/base/chat_json.h"

#include <stdexcept>
#include <string>

namespace tarvello {
namespace {

[[noreturn]] void wrong_kind(const char* key, const char* expected) {
  throw std::invalid_argument(std::string("chat message key '") + key + "' must be " + expected);
}

// Leaves out untouched when the key is absent or null, so the caller's initial value serves as the
// default.
void read_text(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) wrong_kind(key, "a string");
  out = it->get<std::string>();
}

void read_flag(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_boolean()) wrong_kind(key, "a boolean");
  out = it->get<bool>();
}

}  // namespace

json chat_message_to_json(const ChatMessage& m) {
  json out = json::object();
  out["role"] = m.role;
  out["content"] = m.content;
  if (!m.tool_calls.empty()) {
    json calls = json::array();
    for (const ToolCall& call : m.tool_calls)
      calls.push_back(json{{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}});
    out["tool_calls"] = std::move(calls);
  }
  if (!m.tool_call_id.empty()) out["tool_call_id"] = m.tool_call_id;
  if (!m.tool_name.empty()) out["tool_name"] = m.tool_name;
  if (!m.tool_status.empty()) out["tool_status"] = m.tool_status;
  if (m.tool_retryable) out["tool_retryable"] = true;
  if (m.tool_effect_uncertain) out["tool_effect_uncertain"] = true;
  if (!m.image_urls.empty()) out["image_urls"] = m.image_urls;
  if (!m.reasoning.empty()) out["reasoning"] = m.reasoning;
  if (!m.reasoning_details.empty()) out["reasoning_details"] = m.reasoning_details;
  return out;
}

// Fills a fresh message key by key. The role is taken as any text here; portable_message is where
// an unknown one is refused.
ChatMessage chat_message_from_json(const json& value) {
  if (!value.is_object()) throw std::invalid_argument("chat message must be a JSON object");
  ChatMessage m;
  read_text(value, "role", m.role);
  read_text(value, "content", m.content);
  if (auto it = value.find("tool_calls"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) wrong_kind("tool_calls", "an array");
    for (const json& item : *it) {
      if (!item.is_object()) wrong_kind("tool_calls", "an array of objects");
      ToolCall call;
      read_text(item, "id", call.id);
      read_text(item, "name", call.name);
      // Arguments are kept as JSON text. A string is taken as that text without parsing it, and
      // anything else is serialised, so the object {"x":1} and a string holding {"x":1} give the
      // same result.
      if (auto args = item.find("arguments"); args != item.end() && !args->is_null())
        call.arguments = args->is_string() ? args->get<std::string>() : args->dump();
      m.tool_calls.push_back(std::move(call));
    }
  }
  read_text(value, "tool_call_id", m.tool_call_id);
  read_text(value, "tool_name", m.tool_name);
  read_text(value, "tool_status", m.tool_status);
  read_flag(value, "tool_retryable", m.tool_retryable);
  read_flag(value, "tool_effect_uncertain", m.tool_effect_uncertain);
  if (auto it = value.find("image_urls"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) wrong_kind("image_urls", "an array");
    for (const json& url : *it) {
      if (!url.is_string()) wrong_kind("image_urls", "an array of strings");
      m.image_urls.push_back(url.get<std::string>());
    }
  }
  read_text(value, "reasoning", m.reasoning);
  // Copied whatever its kind. A null replaces the default array, but it also counts as empty(), so
  // chat_message_to_json still omits it.
  if (auto it = value.find("reasoning_details"); it != value.end()) m.reasoning_details = *it;
  return m;
}

// Null gives an empty list. One bad element throws out of the loop, so the caller gets the whole
// list or nothing.
std::vector<ChatMessage> chat_messages_from_json(const json& value) {
  std::vector<ChatMessage> out;
  if (value.is_null()) return out;
  if (!value.is_array()) throw std::invalid_argument("messages must be a JSON array");
  out.reserve(value.size());
  for (const json& item : value) out.push_back(chat_message_from_json(item));
  return out;
}

}  // namespace tarvello
