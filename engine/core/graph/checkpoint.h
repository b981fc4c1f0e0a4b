#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/graph/channel_values.h"
#include "engine/core/base/json.h"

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

// What a checkpoint records of how it came to be: a JSON value. The
// checkpoints a run takes all say the same few things ({"step": n,
// "run_id": r, then "source": s for the one before the first step, then
// "tasks": [{"node": name, "id": ""}, ...]}), so those keep them typed, the
// run id shared by every checkpoint of the run, and render that very JSON
// only when it is read. Any other metadata is kept as the JSON it was given.
class CheckpointMetadata {
 public:
  using RunId = std::shared_ptr<const std::string>;

  CheckpointMetadata() = default;
  CheckpointMetadata(json value) : other_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  CheckpointMetadata& operator=(json value) {
    *this = CheckpointMetadata(std::move(value));
    return *this;
  }
  // The metadata of a step's checkpoint whose next tasks are new (no ids, no
  // inputs): one task per name, in order.
  static CheckpointMetadata of_step(std::int64_t step, RunId run_id, std::vector<std::string> task_nodes,
                                    std::string source = {}) {
    CheckpointMetadata m;
    m.step_ = step;
    m.run_id_ = run_id ? std::move(run_id) : std::make_shared<const std::string>();
    m.task_nodes_ = std::move(task_nodes);
    m.source_ = std::move(source);
    return m;
  }

  // The same, written over this metadata: the name list keeps its buffers.
  void assign_step(std::int64_t step, const RunId& run_id, const std::vector<std::string>& task_nodes,
                   const std::string& source) {
    if (!other_.is_null()) other_ = json();
    step_ = step;
    if (!run_id)
      run_id_ = std::make_shared<const std::string>();
    else if (run_id_ != run_id)
      run_id_ = run_id;
    task_nodes_.assign(task_nodes.begin(), task_nodes.end());
    source_.assign(source);
  }
  // Empty, as new metadata is, keeping the buffers of its lists.
  void clear() noexcept {
    if (!other_.is_null()) other_ = json();
    step_ = 0;
    run_id_.reset();
    task_nodes_.clear();
    source_.clear();
  }
  void swap(CheckpointMetadata& other) noexcept {
    other_.swap(other.other_);
    std::swap(step_, other.step_);
    run_id_.swap(other.run_id_);
    task_nodes_.swap(other.task_nodes_);
    source_.swap(other.source_);
  }

  // Whether this is the typed form of a step's checkpoint.
  bool is_step() const noexcept { return run_id_ != nullptr; }
  std::int64_t step() const noexcept { return step_; }
  const RunId& run_id() const noexcept { return run_id_; }
  const std::vector<std::string>& task_nodes() const noexcept { return task_nodes_; }
  // Empty for none.
  const std::string& source() const noexcept { return source_; }
  // The JSON kept as given (null in the typed form).
  const json& other() const noexcept { return other_; }

  bool is_object() const noexcept { return is_step() || other_.is_object(); }
  json to_json() const;
  std::string dump() const { return to_json().dump(); }

 private:
  json other_;
  std::int64_t step_ = 0;
  RunId run_id_;
  std::vector<std::string> task_nodes_;
  std::string source_;
};

// One saved state of a thread.
struct Checkpoint {
  std::string id;
  std::string thread_id;
  ChannelValues channel_values;      // unchanged channels shared with the previous checkpoint
  ChannelVersions channel_versions;  // beside the same shared names as the values
  std::string parent_id;
  std::string current_node;
  std::vector<std::string> next_nodes;
  CheckpointPhase interrupt_phase = CheckpointPhase::Completed;
  // Per barrier node, the predecessors that have already arrived.
  std::map<std::string, std::set<std::string>> barrier_state;
  CheckpointMetadata metadata;
  std::shared_ptr<const TypedCheckpointData> typed_channels;
  std::shared_ptr<const TypedCheckpointData> typed_outcomes;
  std::int64_t step = 0;
  std::int64_t timestamp = 0;
  std::uint32_t schema_version = kSchemaVersion;

  // A new id: 16 hex digits of wall-clock nanoseconds, then 16 random hex
  // digits, so ids of one process sort by creation time.
  static std::string generate_id();
  // Writes a new id over `id` (its buffer kept) and returns the wall-clock
  // nanoseconds it holds, for a timestamp of the same moment.
  static std::int64_t generate_id_into(std::string& id);

  // Empty, as a new checkpoint is, but with the buffers of its texts and
  // lists kept for a checkpoint written over it: what it shared is let go.
  void clear() noexcept {
    id.clear();
    thread_id.clear();
    channel_values.clear();
    channel_versions.clear();
    parent_id.clear();
    current_node.clear();
    next_nodes.clear();
    interrupt_phase = CheckpointPhase::Completed;
    barrier_state.clear();
    metadata.clear();
    typed_channels.reset();
    typed_outcomes.reset();
    step = 0;
    timestamp = 0;
    schema_version = kSchemaVersion;
  }

  // Member by member: cheaper than the three moves of std::swap.
  void swap(Checkpoint& other) noexcept {
    id.swap(other.id);
    thread_id.swap(other.thread_id);
    channel_values.swap(other.channel_values);
    channel_versions.swap(other.channel_versions);
    parent_id.swap(other.parent_id);
    current_node.swap(other.current_node);
    next_nodes.swap(other.next_nodes);
    std::swap(interrupt_phase, other.interrupt_phase);
    barrier_state.swap(other.barrier_state);
    metadata.swap(other.metadata);
    typed_channels.swap(other.typed_channels);
    typed_outcomes.swap(other.typed_outcomes);
    std::swap(step, other.step);
    std::swap(timestamp, other.timestamp);
    std::swap(schema_version, other.schema_version);
  }

  static constexpr std::uint32_t kSchemaVersion = 4;
};

}  // namespace tarvello::graph
