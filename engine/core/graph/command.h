#pragma once
#include <string>

#include "engine/core/graph/channel_write.h"
#include "engine/core/base/record_list.h"

namespace tarvello::graph {

// Routing override: apply the updates and continue at goto_node, whatever the
// edges say.
struct Command {
  std::string goto_node;
  RecordList<ChannelWrite> updates;
};

}  // namespace tarvello::graph
