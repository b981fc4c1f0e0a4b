#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/graph/checkpoint.h"
#include "engine/core/base/json.h"

namespace tarvello::graph {

// Writes a task produced against a parent checkpoint, kept until the step
// that made them is committed.
struct PendingWrite {
  std::string task_id;
  std::string task_path;
  std::string node_name;
  json writes;   // the node's channel writes in JSON form
  json command;  // its command, or null
  json sends;    // its sends
  std::int64_t step = 0;
  std::int64_t timestamp = 0;
  std::shared_ptr<const TypedCheckpointData> typed_writes;
};

}  // namespace tarvello::graph
