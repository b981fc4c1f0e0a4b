#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/base/json.h"
#include "sdk/core/message.h"

namespace tarvello::graph {

// The channel that holds a graph's conversation: where the built-in model and
// tool nodes read and write by default, and where a run's typed history goes.
inline constexpr const char* kMessagesChannel = "messages";

// A write to a named state channel.
struct ChannelWrite {
  enum class Mode : std::int32_t {
    REDUCE = 0,    // the value goes through the channel's reducer
    OVERWRITE = 1  // the value replaces the channel's value
  };

  ChannelWrite() = default;
  ChannelWrite(std::string channel_, json value_, Mode mode_ = Mode::REDUCE)
      : channel(std::move(channel_)), value(std::move(value_)), mode(mode_) {}

  std::string channel;
  json value;
  Mode mode = Mode::REDUCE;
  // The typed provider messages value was made from (provider_messages_write),
  // else empty. Immutable and shared by every copy of the write; it may share
  // ownership of the whole provider outcome that holds the list.
  std::shared_ptr<const std::vector<ovra::Message>> typed_messages;
};

}  // namespace tarvello::graph
