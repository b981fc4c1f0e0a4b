#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/core/graph/channel_values.h"
#include "engine/core/json.h"

namespace tarvello::graph {

// Where in a step a checkpoint was taken.
enum class CheckpointPhase : std::int32_t {
  Before = 0,
  After = 1,
  Completed = 2,
  NodeInterrupt = 3,
  Updated = 4,
};

// Typed data a checkpoint carries beside its JSON form (provider messages and
// outcomes the JSON cannot hold). Defined by the executor; checkpoints only
// share it, so copying a checkpoint never copies it.
struct TypedCheckpointData;

// One saved state of a thread.
struct Checkpoint {
  std::string id;
  std::string thread_id;
  ChannelValues channel_values;  // unchanged channels shared with the previous checkpoint
  ChannelVersions channel_versions;  // beside the same shared names as the values
  std::string parent_id;
  std::string current_node;
  std::vector<std::string> next_nodes;
  CheckpointPhase interrupt_phase = CheckpointPhase::Completed;
  // Per barrier node, the predecessors that have already arrived.
  std::map<std::string, std::set<std::string>> barrier_state;
  json metadata;
  std::shared_ptr<const TypedCheckpointData> typed_channels;
  std::shared_ptr<const TypedCheckpointData> typed_outcomes;
  std::int64_t step = 0;
  std::int64_t timestamp = 0;
  std::uint32_t schema_version = 4;

  // A new id: 16 hex digits of wall-clock nanoseconds, then 16 random hex
  // digits, so ids of one process sort by creation time.
  static std::string generate_id();
};

}  // namespace tarvello::graph
