/*
 * Converts typed provider messages to the portable JSON of the "messages" channel and back, and
 * builds channel writes that carry both forms. Each provider_messages_write overload makes the
 * JSON first, then hands it with a typed list to messages_write; they differ in who owns that
 * list, a vector of the write's own or the provider outcome.
 */
#include "engine/core/graph/provider_messages_write.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "engine/core/graph/chat_json.h"
#include "engine/core/base/chat_projection.h"

namespace tarvello::graph {

json provider_messages_json(const std::vector<ovra::Message>& messages) {
  json out = json::array();
  for (const ovra::Message& message : messages) out.push_back(chat_message_to_json(project_message(message)));
  return out;
}

// One message that fails to convert discards the whole list, so the result always matches the
// array item for item. An empty array gives an empty list, not null.
std::shared_ptr<const std::vector<ovra::Message>> typed_from_portable(const json& messages) {
  if (!messages.is_array()) return nullptr;
  auto typed = std::make_shared<std::vector<ovra::Message>>();
  typed->reserve(messages.size());
  try {
    for (const auto& item : messages) typed->push_back(portable_message(chat_message_from_json(item)));
  } catch (const std::exception&) {
    return nullptr;
  }
  return typed;
}

namespace {

ChannelWrite messages_write(json value, ChannelWrite::Mode mode,
                            std::shared_ptr<const std::vector<ovra::Message>> typed) {
  ChannelWrite write;
  write.channel = kMessagesChannel;
  write.value = std::move(value);
  write.mode = mode;
  write.typed_messages = std::move(typed);
  return write;
}

}  // namespace

ChannelWrite provider_messages_write(std::vector<ovra::Message> messages, ChannelWrite::Mode mode) {
  // Has to come before the move below, which takes the contents of `messages`.
  json value = provider_messages_json(messages);
  return messages_write(std::move(value), mode,
                        std::make_shared<const std::vector<ovra::Message>>(std::move(messages)));
}

ChannelWrite provider_messages_write(const ProviderOutcome& outcome, ChannelWrite::Mode mode) {
  if (!outcome) throw std::invalid_argument("Provider returned no owned outcome");
  // Must stay a reference into the outcome: the shared pointer below keeps its address, and a
  // local copy would be gone on return.
  const std::vector<ovra::Message>& messages = ovra::outcome_messages(*outcome);
  // An aliasing share: it points at the outcome's own list and owns the outcome.
  return messages_write(provider_messages_json(messages), mode,
                        std::shared_ptr<const std::vector<ovra::Message>>(outcome, &messages));
}

}  // namespace tarvello::graph
