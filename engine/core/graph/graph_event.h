#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "engine/core/json.h"

namespace tarvello::graph {

// One event of a streaming run; type selects how data reads.
struct GraphEvent {
  enum class Type : std::int32_t {
    NODE_START = 0,
    NODE_END = 1,
    LLM_TOKEN = 2,
    CHANNEL_WRITE = 3,
    INTERRUPT = 4,
    ERROR = 5,
  };

  Type type = Type::NODE_START;
  std::string node_name;
  json data;
};

// Where a streaming run delivers its events.
using StreamSink = std::function<void(const GraphEvent&)>;

// Names of the entry and exit pseudo-nodes of every graph.
inline constexpr const char* kStartNode = "__start__";
inline constexpr const char* kEndNode = "__end__";

}  // namespace tarvello::graph
