/*
 * Turns chat messages into JSON objects and back. Writing goes field by field into one object;
 * reading runs the other way through small helpers that leave a field at its default when its key
 * gives nothing and raise std::invalid_argument when the value has the wrong kind. The list reader
 * calls the single-message reader for each item and puts the item's index in front of its error.
 * What the writer produces carries "content" even when empty, so the reader's check for messages
 * that say nothing lets it through.
 */
#include "engine/core/graph/chat_json.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/base/json_members.h"

namespace tarvello::graph {
namespace {

// A chat message's members may be absent or null; one of the wrong type is
// refused with the key and the type it must have.
std::invalid_argument wrong_kind(const char* key, const char* expected) {
  return std::invalid_argument(std::string("chat message key '") + key + "' must be " + expected);
}

// Builds the exception without throwing it, since it is passed as a callback to the member
// readers. Faults without a case of their own are reported as a missing string.
std::invalid_argument wrong_member(const char* key, MemberFault fault) {
  switch (fault) {
    case MemberFault::NotFlag: return wrong_kind(key, "a boolean");
    case MemberFault::NotList: return wrong_kind(key, "an array");
    case MemberFault::NotTextItem: return wrong_kind(key, "an array of strings");
    default: return wrong_kind(key, "a string");
  }
}

void read_text(const json& obj, const char* key, std::string& out) {
  if (auto text = optional_member<std::string>(obj, key, wrong_member)) out = std::move(*text);
}

void read_flag(const json& obj, const char* key, bool& out) {
  if (auto flag = optional_member<bool>(obj, key, wrong_member)) out = *flag;
}

// A message with no content, no calls and no images says nothing: a provider
// would be sent an empty turn, or none at all. Most often its text went
// under another key; an empty "content" given as such is taken as meant.
void refuse_empty(const json& obj, const ChatMessage& m) {
  // A null "content" counts as absent here, while an empty string passes.
  if (auto it = obj.find("content"); it != obj.end() && !it->is_null()) return;
  if (!m.tool_calls.empty() || !m.image_urls.empty()) return;
  std::string keys;
  for (const auto& [key, member] : obj.items()) keys += (keys.empty() ? "" : ", ") + key;
  std::string text = "chat message has no 'content' (its keys: " + (keys.empty() ? "none" : keys) + ")";
  // {"role": "user", "text": "hi"} ends up here: the error lists the keys "role, text" and then
  // adds this hint.
  if (obj.contains("text")) text += "; its text goes under 'content', not 'text'";
  throw std::invalid_argument(text + ": write it as {\"role\": ..., \"content\": \"...\"}");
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

ChatMessage chat_message_from_json(const json& value) {
  if (!value.is_object()) throw std::invalid_argument("chat message must be a JSON object");
  ChatMessage m;
  read_text(value, "role", m.role);
  read_text(value, "content", m.content);
  if (const json* calls = list_member(value, "tool_calls", wrong_member)) {
    for (const json& item : *calls) {
      if (!item.is_object()) throw wrong_kind("tool_calls", "an array of objects");
      ToolCall call;
      read_text(item, "id", call.id);
      read_text(item, "name", call.name);
      // Text is taken unquoted, because dump() would wrap a string in a second pair of quotes. An
      // object such as {"a": 1} becomes the text {"a":1}, and null leaves the arguments at their
      // default.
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
  if (auto urls = optional_member<std::vector<std::string>>(value, "image_urls", wrong_member))
    m.image_urls = std::move(*urls);
  read_text(value, "reasoning", m.reasoning);
  // Copied as it stands, with no check of its kind here, unlike the members above.
  if (auto it = value.find("reasoning_details"); it != value.end()) m.reasoning_details = *it;
  // Has to come after the calls and images are read, since it judges the filled message as well as
  // the raw keys.
  refuse_empty(value, m);
  return m;
}

std::vector<ChatMessage> chat_messages_from_json(const json& value) {
  std::vector<ChatMessage> out;
  if (value.is_null()) return out;
  if (!value.is_array()) throw std::invalid_argument("messages must be a JSON array");
  out.reserve(value.size());
  for (const json& item : value) {
    try {
      out.push_back(chat_message_from_json(item));
    } catch (const std::invalid_argument& e) {
      // Each earlier item added exactly one message, so the size of the list is the index of the
      // failing one: with two read, the third fails as "messages[2]: ...".
      throw std::invalid_argument("messages[" + std::to_string(out.size()) + "]: " + e.what());
    }
  }
  return out;
}

}  // namespace tarvello::graph
