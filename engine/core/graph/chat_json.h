#pragma once
// Portable chat messages as JSON objects, the form the "messages" channel of a
// graph state holds.
#include <vector>

#include "engine/core/base/chat.h"
#include "engine/core/base/json.h"

namespace tarvello::graph {

// Keys are written only when they carry something: a false flag, an empty text
// or an empty list leaves its key out. Tool-call arguments stay JSON text.
json chat_message_to_json(const ChatMessage& message);

// Reads the keys chat_message_to_json writes; missing keys keep their
// defaults. Tool-call arguments given as JSON values are kept as their text.
// Throws std::invalid_argument when value is not an object or a key holds the
// wrong kind of value.
ChatMessage chat_message_from_json(const json& value);

// A JSON array of message objects (null reads as no messages).
std::vector<ChatMessage> chat_messages_from_json(const json& value);

}  // namespace tarvello::graph
