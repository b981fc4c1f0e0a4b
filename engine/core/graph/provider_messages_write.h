#pragma once
// A write of typed provider messages to the "messages" channel. The channel
// receives their portable JSON form; the write keeps the typed list itself so
// that the engine can hand the authentic messages (native replay state
// included) back to the next provider call.
#include <vector>

#include "engine/core/graph/channel_write.h"
#include "engine/core/base/provider_outcome.h"
#include "sdk/core/message.h"

namespace tarvello::graph {

// Takes the messages over as the write's typed list. Throws
// std::invalid_argument when a message cannot be projected (unknown role).
ChannelWrite provider_messages_write(std::vector<ovra::Message> messages,
                                     ChannelWrite::Mode mode = ChannelWrite::Mode::REDUCE);

// The outcome's messages (a failure's partial ones); the write's typed list
// points into the outcome and keeps all of it alive, nothing is copied.
// Throws std::invalid_argument "Provider returned no owned outcome" for an
// empty handle.
ChannelWrite provider_messages_write(const ProviderOutcome& outcome,
                                     ChannelWrite::Mode mode = ChannelWrite::Mode::REDUCE);

// Portable messages (a JSON array) made typed; null when one of them cannot
// be (an unknown role, native reasoning, arguments that are no object).
std::shared_ptr<const std::vector<ovra::Message>> typed_from_portable(const json& messages);

// The portable JSON array the "messages" channel receives for these messages.
json provider_messages_json(const std::vector<ovra::Message>& messages);

}  // namespace tarvello::graph
