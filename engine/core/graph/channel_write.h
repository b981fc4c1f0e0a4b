#pragma once
#include <cstdint>
#include <string>

#include "engine/core/json.h"

namespace tarvello::graph {

// A write to a named state channel.
struct ChannelWrite {
  enum class Mode : std::int32_t {
    REDUCE = 0,    // the value goes through the channel's reducer
    OVERWRITE = 1  // the value replaces the channel's value
  };

  std::string channel;
  json value;
  Mode mode = Mode::REDUCE;
  // The typed provider messages a "messages" write was made from join here as
  // a shared, immutable list once the provider message type exists; copies of
  // a write will share it.
};

}  // namespace tarvello::graph
