#pragma once
#include <optional>

#include "engine/core/graph/channel_write.h"
#include "engine/core/graph/command.h"
#include "engine/core/graph/send.h"
#include "engine/core/base/record_list.h"

namespace tarvello::graph {

// What a node returns: its writes, an optional routing override and the sends
// of a dynamic fan-out.
struct NodeResult {
  RecordList<ChannelWrite> writes;
  std::optional<Command> command;
  RecordList<Send> sends;
};

}  // namespace tarvello::graph
