#pragma once
// Checkpoints of runs: the record of a step, the one restore of a run's plan
// from a checkpoint, the codec of an interrupted step's pending writes, and
// the state operations built on them (update_state, fork, the state view).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/graph/checkpoint.h"
#include "engine/core/graph/detail/engine_impl.h"
#include "engine/core/graph/detail/thread_holds.h"
#include "engine/core/graph/pending_write.h"

namespace tarvello::graph {

// What a checkpoint records of a run at one moment.
struct CheckpointDraft {
  const std::string& thread_id;
  const GraphState& state;
  const BarrierState& barriers;
  const std::vector<Task>& next;
  const std::string& parent_id;
  const std::string& current_node;
  CheckpointPhase phase = CheckpointPhase::After;
  std::int64_t step = 0;
  json metadata = json::object();  // "tasks" is added
  // Set by a run: the metadata starts with {"step", "run_id"}, then the
  // members above.
  CheckpointMetadata::RunId run_id = nullptr;
};
Checkpoint make_checkpoint(const GraphEngine::Impl& g, CheckpointDraft draft);
// The same, written over `into`, whose buffers (texts, lists) it reuses.
void make_checkpoint(const GraphEngine::Impl& g, CheckpointDraft draft, Checkpoint& into);

// A run's plan as a checkpoint left it.
struct RestoredPlan {
  GraphState state;
  BarrierState barriers;
  std::int64_t step = 0;
  std::string parent_id;          // the checkpoint itself
  std::vector<Task> tasks;        // the tasks it had still to run
  std::string pending_writes_of;  // where the paused step's finished writes are kept; empty for none
  // Of a pause: the task whose question the caller saw (its id, and its
  // node for a pause that names no task), and the pauses of the step's
  // subgraph tasks by task id (null for none).
  std::string asked_task;
  std::string asked_node;
  json paused_runs;
  // The step limit of the run that paused, when its checkpoint records one.
  std::optional<std::int32_t> max_steps;
};
// The one restore: resume, resume_from, resume_if_exists and update_state use it.
RestoredPlan restore_plan(const GraphEngine::Impl& g, const Checkpoint& from);

// Typed provider messages in checkpoints. A checkpoint's channel values hold
// the portable form of messages only; the typed list (native replay state
// included) travels in the checkpoint's metadata under this key, as
// {channel: [canonical message, ...]}, so that every store keeps it and a
// resumed run sends the provider exactly what it sent back. make_checkpoint
// adds it and restore_plan reads it back.
inline constexpr const char* kTypedMessagesKey = "typed_messages";

// A paused run that no store keeps (a subgraph's inner run), as the JSON
// its node keeps instead: the pause's checkpoint, the finished tasks' writes,
// and the writes the run committed before it paused.
json pause_record(const Checkpoint& paused, const std::vector<PendingWrite>& finished,
                  const std::vector<ChannelWrite>& written);
struct PauseRecord {
  Checkpoint checkpoint;
  std::vector<PendingWrite> finished;
  std::vector<ChannelWrite> written;
};
// Throws std::runtime_error for a record it cannot read.
PauseRecord read_pause_record(const json& record);

// The checkpoint holds a question of the tool gate: a resume of it answers
// the gate, not the conversation.
bool answers_tool_gate(const Checkpoint& checkpoint);

// The source in the metadata of the Before checkpoint with which a resume
// claims the checkpoint it continues.
inline constexpr const char* kResumeSource = "resume";
// A checkpoint that holds a question still to answer: a pause, an update made
// during one, a claim on one, or a fork of any of these.
bool holds_question(const Checkpoint& checkpoint);
// The claim of a resume: the pause it continues has been answered, by a run
// still going or one that stopped before its next checkpoint.
bool is_resume_claim(const Checkpoint& checkpoint);
// A question that `resume` answers: held, and not claimed by an answer yet.
bool is_paused(const Checkpoint& checkpoint);
// The metadata of the claim on `pause`: the question it answers travels with
// it (who asked, the paused inner runs, where the finished writes are kept,
// the run's step limit), so a run continuing from the claim answers exactly
// that pause.
json claim_metadata(const Checkpoint& pause);
// The one refusal of an answer that has no pause to answer (`operation`:
// resume, resume_from or run), naming the thread's latest checkpoint.
[[noreturn]] void refuse_answer(const char* operation, const std::string& thread_id, const std::string& latest_id);
// The refusal of a run going on from `from_id`, the latest checkpoint of its
// thread when it was asked, which the thread's holder went on from while the
// call waited for it (now at `latest_id`).
[[noreturn]] void refuse_moved_on(const char* operation, const std::string& thread_id, const std::string& from_id,
                                  const std::string& latest_id);
// Whether `checkpoint` is the pause `pause_id` itself or an update made while
// that pause waited (Updated checkpoints over it, each carrying its question).
bool continues_pause(CheckpointStore& store, const Checkpoint& checkpoint, const std::string& pause_id);
// Whether `latest` belongs to an answer of `checkpoint_id` (a claim on it, on
// an update made while it waited, or the claim itself) that has not ended: a
// run still going, or one that stopped before it completed or paused again.
// Whatever lies on top of the claim (the answer's steps, an update another
// process made meanwhile) does not hide it.
bool answer_in_progress(CheckpointStore& store, const Checkpoint& latest, const std::string& checkpoint_id);
// After a claimed resume failed before any save settled its claim: a copy of
// the pause it answered becomes the latest again, its finished writes with
// it, only while the claim is still the thread's latest. Written through the
// store, not the run's hold (a run stopped while it saved has its hold's
// writes stopped too), while the run still holds the thread: the condition on
// the claim keeps it from landing on what another holder left. Never throws
// and leaves no writes that no checkpoint names: the run's failure is the
// caller's news.
void reopen(CheckpointStore& store, const Checkpoint& pause, const std::string& claim_id) noexcept;

// A finished task of a paused step, kept until the step is committed on resume.
PendingWrite pending_write_of(const Task& task, std::size_t index, const std::string& node_name,
                              const NodeResult& result, std::int64_t step);
NodeResult result_of(const PendingWrite& pending);

// Channel writes on the thread's latest checkpoint, saved as an Updated
// checkpoint; with as_node, routed as if that node had just run.
// Written through `hold`, the update's hold of the thread.
void update_thread(const GraphEngine::Impl& g, CheckpointStore& store, const ThreadHold& hold,
                   const std::string& thread_id, const std::vector<ChannelWrite>& writes, const std::string& as_node);
// A copy of a checkpoint (the latest when checkpoint_id is empty) on a new
// thread, written through `hold`, the fork's hold of the new thread.
std::string fork_thread(CheckpointStore& store, const ThreadHold& hold, const std::string& source_thread_id,
                        const std::string& new_thread_id, const std::string& checkpoint_id);
// What get_state shows of a checkpoint; without values, every channel's
// "value" is null (the caller takes them from the checkpoint).
json state_view(const Checkpoint& c, bool with_values = true);

}  // namespace tarvello::graph
