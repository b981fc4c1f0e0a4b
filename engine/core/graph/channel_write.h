#pragma once
#include <cstdint>
#include <string>

#include "engine/core/json.h"

namespace tarvello::graph {

// A write to a named state channel.
struct ChannelWrite {
  enum class Mode : std::int32_t { REDUCE = 0, OVERWRITE = 1 };

  std::string channel;
  json value;
  Mode mode = Mode::REDUCE;
};

}  // namespace tarvello::graph
