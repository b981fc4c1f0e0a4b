/*
 * Turns a run's state into checkpoints and back. make_checkpoint writes a draft in one of two
 * metadata forms, a compact step form or a JSON object, and restore_plan with tasks_of reads both,
 * so a change to one side needs the other. Pauses, updates, claims and forks are told apart by the
 * checkpoint's phase together with the metadata members "source", "interrupt" and
 * "pending_writes_of", which the predicates here read and claim_metadata, update_thread and
 * fork_thread write. Finished writes of a paused step are stored under a checkpoint id, and later
 * checkpoints refer to that id until the question is answered.
 */
#include "engine/core/graph/detail/checkpointing.h"

#include <algorithm>
#include <stdexcept>

#include "engine/core/graph/detail/router.h"
#include "engine/core/tools/tool_gate.h"
#include "sdk/codecs/value_codec.h"

namespace tarvello::graph {
namespace {

// The mode is stored as the enum's integer and write_from_json compares it with 1, so the numeric
// values of ChannelWrite::Mode are part of the stored format.
json write_to_json(const ChannelWrite& w) {
  return json{{"channel", w.channel}, {"value", w.value}, {"mode", static_cast<int>(w.mode)}};
}

ChannelWrite write_from_json(const json& j) {
  ChannelWrite w;
  // A record without "channel" or "value" throws here, while a missing "mode" falls back to 0.
  w.channel = j.at("channel").get<std::string>();
  w.value = j.at("value");
  // 1 reads as OVERWRITE; 0, a missing mode or another integer reads as REDUCE.
  w.mode = j.value("mode", 0) == 1 ? ChannelWrite::Mode::OVERWRITE : ChannelWrite::Mode::REDUCE;
  return w;
}

json writes_to_json(const RecordList<ChannelWrite>& writes) {
  json out = json::array();
  for (const auto& w : writes) out.push_back(write_to_json(w));
  return out;
}

// Anything but an array, null included, gives an empty list; a malformed entry inside an array
// still throws through write_from_json.
RecordList<ChannelWrite> writes_from_json(const json& j) {
  RecordList<ChannelWrite> out;
  if (j.is_array())
    for (const auto& w : j) out.push_back(write_from_json(w));
  return out;
}

// Writes the "tasks" list that tasks_of reads back. "id" is written even when empty, while "input"
// appears just for tasks that carry a send input, because its presence is what makes tasks_of
// restore a send.
json tasks_json(const GraphEngine::Impl& g, const std::vector<Task>& tasks) {
  json out = json::array();
  auto& items = out.get_ref<json::array_t&>();
  items.reserve(tasks.size());
  for (const auto& t : tasks) {
    json j = json::object();
    // Members are appended straight to the object's storage with no search for an existing key, so
    // the names added here must stay distinct.
    auto& members = object_members(j);
    members.reserve(t.send_input ? 3 : 2);
    members.emplace_back("node", g.name_of(t.node));
    members.emplace_back("id", t.id);
    if (t.send_input) members.emplace_back("input", *t.send_input);
    items.push_back(std::move(j));
  }
  return out;
}

// The tasks a checkpoint lists; older records name only their next nodes.
std::vector<Task> tasks_of(const GraphEngine::Impl& g, const Checkpoint& c) {
  std::vector<Task> tasks;
  // The step form keeps node names alone. Nothing is lost by that, since make_checkpoint picks
  // this form when no task has an id or a send input.
  if (c.metadata.is_step()) {
    for (const auto& name : c.metadata.task_nodes()) {
      std::size_t n = g.index_of(name, "checkpoint");
      if (n != kEndIndex) tasks.push_back(Task{n, std::nullopt, {}});
    }
    return tasks;
  }
  const json& metadata = c.metadata.other();
  // For metadata that is not an object, end() stands in for a failed search; the condition below
  // tests is_object() again before it uses the iterator.
  auto listed = metadata.is_object() ? metadata.find("tasks") : metadata.end();
  if (metadata.is_object() && listed != metadata.end() && listed->is_array()) {
    for (const auto& t : *listed) {
      std::size_t n = g.index_of(t.value("node", std::string()), "checkpoint");
      // The end of the graph is not a task to run, so it is dropped here as in the other two
      // branches.
      if (n == kEndIndex) continue;
      Task task{n, std::nullopt, t.value("id", std::string())};
      if (auto in = t.find("input"); in != t.end()) {
        task.send_input = *in;
        // The position counts the tasks kept so far, not the place in the stored list. For a
        // stored list of a, b with input, the end, c with input, b gets 1 and c gets 2.
        task.send_position = static_cast<std::int32_t>(tasks.size());
      }
      tasks.push_back(std::move(task));
    }
    // Runs once the list is complete. The other branches skip it because the tasks they build have
    // neither an id nor an input.
    key_sends(g, tasks);
    return tasks;
  }
  // The list of next nodes is the fallback for metadata that has no "tasks" array; tasks built
  // from it have an empty id and no input.
  for (const auto& name : c.next_nodes) {
    std::size_t n = g.index_of(name, "checkpoint");
    if (n != kEndIndex) tasks.push_back(Task{n, std::nullopt, {}});
  }
  return tasks;
}

// The state's captured typed messages, added to metadata (nothing when none).
void add_typed_messages(json& metadata, const GraphState& state) {
  if (!state.any_captured()) return;
  json typed = json::object();
  for (const auto& name : state.channel_names()) {
    auto captured = state.captured_typed(name);
    if (!captured) continue;
    try {
      // The try block sits inside the loop, so one channel whose messages are refused does not
      // cost the other channels theirs.
      typed[name] = ovra::codecs::messages_to_json(*captured);
    } catch (const std::exception&) {
      // A message the canonical form refuses keeps its portable form only.
    }
  }
  // The key is left out when no channel could be converted, and restore_typed_messages treats a
  // missing key as nothing to restore.
  if (!typed.empty()) metadata[kTypedMessagesKey] = std::move(typed);
}

// Gives restored channels their typed messages back where the saved ones
// still describe the channel's value; anything unreadable is skipped.
void restore_typed_messages(GraphState& state, const json& metadata) {
  // Runs after the channel values are back in the state, since recapture sets the saved messages
  // against what the channel holds by then.
  if (!metadata.is_object()) return;
  auto saved = metadata.find(kTypedMessagesKey);
  if (saved == metadata.end() || !saved->is_object()) return;
  for (const auto& [name, messages] : saved->items()) {
    try {
      auto typed = std::make_shared<const std::vector<ovra::Message>>(ovra::codecs::messages_from_json(messages));
      state.recapture(name, std::move(typed));
    } catch (const std::exception&) {
      // Unreadable: the channel keeps its portable messages.
    }
  }
}

std::optional<Checkpoint> latest_of(CheckpointStore& store, const std::string& thread_id) {
  return store.load_latest(thread_id);
}

}  // namespace

// Builds into a new Checkpoint through the overload below. The draft's texts, state and lists are
// references, so moving it moves little more than its metadata, and what it refers to must outlive
// the call.
Checkpoint make_checkpoint(const GraphEngine::Impl& g, CheckpointDraft draft) {
  Checkpoint c;
  make_checkpoint(g, std::move(draft), c);
  return c;
}

// Every member is assigned, so that nothing of what `c` held before remains;
// texts and lists are assigned in place, keeping their buffers.
void make_checkpoint(const GraphEngine::Impl& g, CheckpointDraft draft, Checkpoint& c) {
  // The id and the timestamp tell the same moment.
  c.timestamp = Checkpoint::generate_id_into(c.id) / 1'000'000;
  c.thread_id.assign(draft.thread_id);
  draft.state.snapshot_into(c.channel_values, c.channel_versions);
  // c.id has already been replaced at this point, so a draft whose parent_id refers to the id of
  // the same `c` would record the checkpoint as its own parent. Callers that reuse a checkpoint
  // must keep the old id elsewhere.
  c.parent_id.assign(draft.parent_id);
  c.current_node.assign(draft.current_node);
  c.next_nodes.resize(draft.next.size());
  for (std::size_t i = 0; i < draft.next.size(); ++i) c.next_nodes[i].assign(g.name_of(draft.next[i].node));
  c.interrupt_phase = draft.phase;
  // The copy is skipped when both sides are empty, where it would change nothing. If just the
  // draft is empty it still runs, to clear barriers left from the earlier use of `c`.
  if (!c.barrier_state.empty() || !draft.barriers.empty()) c.barrier_state = draft.barriers;
  // These belong to what `c` held before and would not match the new channel values.
  c.typed_channels.reset();
  c.typed_outcomes.reset();
  c.schema_version = Checkpoint::kSchemaVersion;
  // True when the node names say all there is to know about the tasks; an empty list counts as
  // true. An id or a send input has no place in the step form and forces the JSON form.
  const bool new_tasks =
      std::all_of(draft.next.begin(), draft.next.end(), [](const Task& t) { return t.id.empty() && !t.send_input; });
  const bool extras = draft.metadata.is_object() && !draft.metadata.empty();
  // The one member the typed form also holds: a source, as the checkpoint
  // before a run's first step names it.
  const json* source = nullptr;
  // The size test matters: {"source": "resume"} fits the step form, but the same source beside an
  // "interrupt" member does not, and taking the short form then would drop the question.
  if (extras && draft.metadata.size() == 1) {
    auto it = draft.metadata.find("source");
    if (it != draft.metadata.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) source = &*it;
  }
  // The step form needs all of this at once: a run id, plain tasks, no metadata beyond a source,
  // and no captured typed messages, which have to travel in the JSON object.
  if (draft.run_id && new_tasks && (!extras || source) && !draft.state.any_captured()) {
    static const std::string kNoSource;
    c.metadata.assign_step(draft.step, draft.run_id, c.next_nodes,
                           source ? source->get_ref<const std::string&>() : kNoSource);
  } else {
    json m = json::object();
    if (draft.run_id) {
      auto& members = object_members(m);
      // Room for "step", "run_id" and "tasks", plus the draft's own members.
      members.reserve(3 + (extras ? draft.metadata.size() : 0));
      members.emplace_back("step", draft.step);
      members.emplace_back("run_id", *draft.run_id);
      if (extras)
        for (auto& [k, v] : draft.metadata.items()) m[k] = std::move(v);
    } else if (draft.metadata.is_object()) {
      m = std::move(draft.metadata);
    }
    // Set after the draft's members are in, so a "tasks" member that came with the draft is
    // replaced by the real list.
    m["tasks"] = tasks_json(g, draft.next);
    add_typed_messages(m, draft.state);
    c.metadata = std::move(m);
  }
  c.step = draft.step;
}

RestoredPlan restore_plan(const GraphEngine::Impl& g, const Checkpoint& from) {
  RestoredPlan p;
  // The order counts: a fresh state first, then the saved values and versions, then initial values
  // for channels the checkpoint lacks, and last the typed messages, which need the restored
  // values.
  g.fresh_state(p.state);
  p.state.restore(from.channel_values, from.channel_versions);
  // Channels the graph declares but the checkpoint predates.
  for (const auto& c : g.graph.channels)
    if (!p.state.has_channel(c.name)) p.state.declare(c.name, c.initial);
  restore_typed_messages(p.state, from.metadata.other());
  p.barriers = from.barrier_state;
  p.step = from.step;
  // The next checkpoint made from this plan names the restored one as its parent; continues_pause
  // and answer_in_progress walk these links.
  p.parent_id = from.id;
  p.tasks = tasks_of(g, from);
  const json& metadata = from.metadata.other();
  // A pause keeps its finished writes under its own id, and other checkpoints name that id in
  // their metadata. Restoring pause P gives P; restoring an update U made on P gives P too,
  // through U's "pending_writes_of".
  if (from.interrupt_phase == CheckpointPhase::NodeInterrupt)
    p.pending_writes_of = from.id;
  else if (metadata.is_object())
    p.pending_writes_of = metadata.value("pending_writes_of", std::string());
  if (metadata.is_object())
    if (auto limit = metadata.find("max_steps"); limit != metadata.end() && limit->is_number_integer())
      p.max_steps = limit->get<std::int32_t>();
  // The fields about who asked stay empty unless a question is held, so leftover metadata cannot
  // make an ordinary checkpoint look like a pause.
  if (!holds_question(from)) return p;
  // A pause (an update made while it waits, a claim on it, a fork) names who
  // asked; a pause recorded before questions were named, its node.
  if (from.interrupt_phase == CheckpointPhase::NodeInterrupt) p.asked_node = from.current_node;
  if (!metadata.is_object()) return p;
  if (auto asked = metadata.find("interrupt"); asked != metadata.end() && asked->is_object()) {
    p.asked_task = asked->value("task", std::string());
    // The current node set above is the default, so an "interrupt" object without a "node" does
    // not erase it.
    p.asked_node = asked->value("node", p.asked_node);
  }
  if (auto paused = metadata.find("paused_runs"); paused != metadata.end() && paused->is_object())
    p.paused_runs = *paused;
  return p;
}

bool answers_tool_gate(const Checkpoint& checkpoint) {
  const json& metadata = checkpoint.metadata.other();
  if (!holds_question(checkpoint) || !metadata.is_object()) return false;
  auto interrupt = metadata.find("interrupt");
  return interrupt != metadata.end() && interrupt->is_object() &&
         interrupt->value("origin", std::string()) == kToolGateOrigin;
}

bool holds_question(const Checkpoint& checkpoint) {
  // A NodeInterrupt is a question by its phase alone. Updated and Before are also used outside
  // pauses, so these need an "interrupt" member or a non-empty "pending_writes_of"; the remaining
  // phases hold none.
  if (checkpoint.interrupt_phase == CheckpointPhase::NodeInterrupt) return true;
  if (checkpoint.interrupt_phase != CheckpointPhase::Updated && checkpoint.interrupt_phase != CheckpointPhase::Before)
    return false;
  const json& metadata = checkpoint.metadata.other();
  return metadata.is_object() &&
         (metadata.contains("interrupt") || !metadata.value("pending_writes_of", std::string()).empty());
}

bool is_resume_claim(const Checkpoint& checkpoint) {
  if (checkpoint.interrupt_phase != CheckpointPhase::Before) return false;
  // Both metadata forms must be looked at: a claim whose metadata is just its source may have been
  // stored in the step form, where the source is not a JSON member.
  if (checkpoint.metadata.is_step()) return checkpoint.metadata.source() == kResumeSource;
  const json& metadata = checkpoint.metadata.other();
  if (!metadata.is_object()) return false;
  auto source = metadata.find("source");
  return source != metadata.end() && source->is_string() && source->get_ref<const std::string&>() == kResumeSource;
}

bool is_paused(const Checkpoint& checkpoint) { return holds_question(checkpoint) && !is_resume_claim(checkpoint); }

namespace {

// What travels with a question from the checkpoint that holds it to the next
// that does (an update made while it waits, the claim of its answer).
void carry_question(const json& from, json& into) {
  if (!from.is_object()) return;
  for (const char* key : {"interrupt", "paused_runs", "max_steps"})
    if (auto it = from.find(key); it != from.end()) into[key] = *it;
}

}  // namespace

// For a checkpoint that asks nothing the result is the source alone. For pause P it also holds the
// question's members and "pending_writes_of" set to P's id, so restore_plan on the claim finds P's
// finished writes.
json claim_metadata(const Checkpoint& pause) {
  json metadata{{"source", kResumeSource}};
  if (!holds_question(pause)) return metadata;
  const json& asked = pause.metadata.other();
  carry_question(asked, metadata);
  // A pause names itself; an update or a fork passes on the id it was given, so the reference
  // stays one step long however many updates lie between.
  std::string held = pause.interrupt_phase == CheckpointPhase::NodeInterrupt
                         ? pause.id
                         : (asked.is_object() ? asked.value("pending_writes_of", std::string()) : std::string());
  if (!held.empty()) metadata["pending_writes_of"] = std::move(held);
  return metadata;
}

void refuse_answer(const char* operation, const std::string& thread_id, const std::string& latest_id) {
  throw std::runtime_error(
      std::string(operation) + ": thread '" + thread_id + "' has no pending interrupt (its latest checkpoint '" +
      latest_id +
      "' asks no question: its run completed or stopped, or its pause was answered, by an answer that may still be "
      "running), so nothing of this call ran; get_state() shows where the thread is, resume_from(RunConfig('" +
      thread_id + "'), '" + latest_id +
      "') goes on from that checkpoint, and run() with resume_if_exists=True starts a new run on its state");
}

void refuse_moved_on(const char* operation, const std::string& thread_id, const std::string& from_id,
                     const std::string& latest_id) {
  throw std::runtime_error(std::string(operation) + ": thread '" + thread_id + "' went on from checkpoint '" + from_id +
                           "' while this call waited for the run that held it, so nothing of this call ran (going "
                           "on from there again would do again what that run did); its latest checkpoint is now '" +
                           latest_id + "': get_state() shows where the thread is, and resume_from(RunConfig('" +
                           thread_id + "'), '" + latest_id + "') goes on from there");
}

bool continues_pause(CheckpointStore& store, const Checkpoint& checkpoint, const std::string& pause_id) {
  // Keeps the loaded parent alive while `at` points into it. The next parent is loaded into a
  // separate variable first, because the id being looked up lives in the checkpoint that is about
  // to be replaced.
  std::optional<Checkpoint> owned;
  const Checkpoint* at = &checkpoint;
  // One update after another, each on the one before: a chain a store
  // returns that runs longer, or in a circle, is none of this engine's.
  for (int left = 1000;; --left) {
    if (at->id == pause_id) return true;
    // The id is compared before this limit is tested, so the pause is still found after 1000
    // loaded parents. The walk also stops at a checkpoint that holds no question, as an update
    // made with as_node does.
    if (left == 0 || at->interrupt_phase != CheckpointPhase::Updated || !holds_question(*at) || at->parent_id.empty())
      return false;
    std::optional<Checkpoint> parent = store.load_by_id(at->parent_id);
    if (!parent) return false;
    owned = std::move(parent);
    at = &*owned;
  }
}

bool answer_in_progress(CheckpointStore& store, const Checkpoint& latest, const std::string& checkpoint_id) {
  // The latest checkpoint's run, back to the checkpoint before its first
  // step, past the updates made on it meanwhile: one checkpoint per step or
  // update (a parent chain a store returns that runs longer, or in a circle,
  // is no run of this engine).
  std::optional<Checkpoint> owned;
  const Checkpoint* at = &latest;
  // The budget grows with the step count: a latest step of 3 allows 1003 loads, and a negative
  // step counts as 0. The walk stops at the first checkpoint that is neither After nor Updated,
  // which for an answer is its claim.
  for (std::int64_t left = std::max<std::int64_t>(latest.step, 0) + 1000;
       (at->interrupt_phase == CheckpointPhase::After || at->interrupt_phase == CheckpointPhase::Updated) &&
       !at->parent_id.empty();
       --left) {
    if (left == 0) return false;
    std::optional<Checkpoint> parent = store.load_by_id(at->parent_id);
    if (!parent) return false;
    owned = std::move(parent);
    at = &*owned;
  }
  // The walk did not move and the caller asks about the latest checkpoint itself, so nothing has
  // been built on it. This holds even when that checkpoint is a claim.
  if (at->id == latest.id && latest.id == checkpoint_id) return false;
  if (!is_resume_claim(*at)) return false;
  if (at->id == checkpoint_id || at->parent_id == checkpoint_id) return true;
  // A claim on an update made while the pause waited answers that pause too.
  std::optional<Checkpoint> answered = store.load_by_id(at->parent_id);
  // With pause P, update U on P, claim C on U and a step A on C, asking about P walks from A to C.
  // C's parent is U, not P, so continues_pause follows U back to P and the answer is true.
  return answered && continues_pause(store, *answered, checkpoint_id);
}

void reopen(CheckpointStore& store, const Checkpoint& pause, const std::string& claim_id) noexcept {
  // Declared outside the try block so that the cleanup below can still name the copy's writes
  // after an exception.
  std::string copy_id;
  bool held = false;
  try {
    Checkpoint copy = pause;
    copy.id = copy_id = Checkpoint::generate_id();
    copy.parent_id = claim_id;
    copy.timestamp = now_ms();
    if (pause.interrupt_phase == CheckpointPhase::NodeInterrupt)
      for (const auto& w : store.get_writes(pause.thread_id, pause.id)) {
        // Set before the write is stored, so that a put_writes that throws part of the way still
        // leads to the cleanup.
        held = true;
        // The writes go in under the copy's id before the copy is saved, so the pause never
        // becomes the latest without them. A pause of another phase needs no copying, as its
        // metadata still names where they are.
        store.put_writes(pause.thread_id, copy.id, w);
      }
    // Success returns before the cleanup. When the claim is no longer the latest, the call falls
    // through and the writes just copied are removed.
    if (store.save_if_latest(copy, claim_id)) return;
  } catch (...) {
    // The pause stays claimed; resume_from of the claim answers it again.
  }
  try {
    if (held) store.clear_writes(pause.thread_id, copy_id);
  } catch (...) {
  }
}

PendingWrite pending_write_of(const Task& task, std::size_t index, const std::string& node_name,
                              const NodeResult& result, std::int64_t step) {
  PendingWrite w;
  w.task_id = task.id;
  // The task's index in its step, kept as text.
  w.task_path = std::to_string(index);
  w.node_name = node_name;
  w.writes = writes_to_json(result.writes);
  // Without a command the member keeps its default; result_of rebuilds a command just when it
  // finds an object there.
  if (result.command)
    w.command = json{{"goto_node", result.command->goto_node}, {"updates", writes_to_json(result.command->updates)}};
  w.sends = json::array();
  for (const auto& s : result.sends) w.sends.push_back(json{{"target_node", s.target_node}, {"input", s.input}});
  w.step = step;
  w.timestamp = now_ms();
  return w;
}

// The inverse of pending_write_of for writes, command and sends. Missing members become empty
// values, and a command or sends of another JSON type are passed over.
NodeResult result_of(const PendingWrite& pending) {
  NodeResult r;
  r.writes = writes_from_json(pending.writes);
  if (pending.command.is_object()) {
    Command c;
    c.goto_node = pending.command.value("goto_node", std::string());
    c.updates = writes_from_json(pending.command.value("updates", json::array()));
    r.command = std::move(c);
  }
  if (pending.sends.is_array())
    for (const auto& s : pending.sends)
      r.sends.push_back(Send{s.value("target_node", std::string()), s.value("input", json()), {}});
  return r;
}

json pause_record(const Checkpoint& paused, const std::vector<PendingWrite>& finished,
                  const std::vector<ChannelWrite>& written) {
  json barriers = json::object();
  // The set of sources becomes a JSON array, which read_pause_record turns back into a set.
  for (const auto& [target, sources] : paused.barrier_state) barriers[target] = json(sources);
  json done = json::array();
  for (const auto& w : finished)
    done.push_back(json{{"task_id", w.task_id},
                        {"task_path", w.task_path},
                        {"node_name", w.node_name},
                        {"writes", w.writes},
                        {"command", w.command},
                        {"sends", w.sends},
                        {"step", w.step}});
  json committed = json::array();
  for (const auto& w : written) committed.push_back(write_to_json(w));
  return json{{"values", paused.channel_values.to_json()},
              {"versions", paused.channel_versions.to_json()},
              {"barriers", std::move(barriers)},
              {"step", paused.step},
              {"metadata", paused.metadata.to_json()},
              {"finished", std::move(done)},
              {"written", std::move(committed)}};
}

// The top-level members and each finished task's "task_id" are required; the other members of a
// finished task have defaults.
PauseRecord read_pause_record(const json& record) {
  try {
    PauseRecord r;
    Checkpoint& c = r.checkpoint;
    c.channel_values = record.at("values");
    c.channel_versions = record.at("versions");
    for (const auto& [target, sources] : record.at("barriers").items())
      c.barrier_state[target] = sources.get<std::set<std::string>>();
    c.step = record.at("step").get<std::int64_t>();
    c.metadata = record.at("metadata");
    // The phase is not part of the record. Setting it makes holds_question and restore_plan treat
    // the result as a pause.
    c.interrupt_phase = CheckpointPhase::NodeInterrupt;
    for (const auto& w : record.at("finished")) {
      PendingWrite pending;
      pending.task_id = w.at("task_id").get<std::string>();
      pending.task_path = w.value("task_path", std::string());
      pending.node_name = w.value("node_name", std::string());
      pending.writes = w.value("writes", json::array());
      pending.command = w.value("command", json());
      pending.sends = w.value("sends", json::array());
      pending.step = w.value("step", std::int64_t{0});
      r.finished.push_back(std::move(pending));
    }
    for (const auto& w : record.at("written")) r.written.push_back(write_from_json(w));
    return r;
  } catch (const std::exception& e) {
    // Parse and type errors alike become one runtime_error that keeps the original text.
    throw std::runtime_error(std::string("the paused run of a subgraph task cannot be read: ") + e.what());
  }
}

void update_thread(const GraphEngine::Impl& g, CheckpointStore& store, const ThreadHold& hold,
                   const std::string& thread_id, const std::vector<ChannelWrite>& writes, const std::string& as_node) {
  // A thread without a checkpoint is allowed: the writes then go onto a fresh state at step 0,
  // with no parent and no tasks.
  auto latest = latest_of(store, thread_id);
  RestoredPlan p;
  if (latest)
    p = restore_plan(g, *latest);
  else
    g.fresh_state(p.state);
  // Applied before any routing, so the router decides on the updated state.
  for (const auto& w : writes) g.apply_write(p.state, w);
  if (!as_node.empty()) {
    // As if that node had just run: the run continues after it.
    std::size_t n = g.index_of(as_node, "update_state as_node");
    Router router(g);
    if (n != kEndIndex) router.after(n, p.state, p.barriers);
    // Replaces the restored tasks altogether; what the checkpoint still had to run is not kept
    // beside the new route.
    p.tasks = router.take();
  }
  json metadata{{"source", "update"}, {"step", p.step}};
  // An update between an interrupt and its resume keeps the paused step's
  // finished writes reachable, and who asked what.
  if (as_node.empty() && latest && is_paused(*latest)) {
    // With as_node this block is skipped, so the new checkpoint carries no question and is not a
    // pause. It is skipped for a claim as well, whose question is already being answered.
    if (!p.pending_writes_of.empty()) metadata["pending_writes_of"] = p.pending_writes_of;
    carry_question(latest->metadata.other(), metadata);
  }
  // The step number is the restored one: an update does not count as a step.
  hold.save_owned(store,
                  make_checkpoint(g, CheckpointDraft{thread_id, p.state, p.barriers, p.tasks, p.parent_id, as_node,
                                                     CheckpointPhase::Updated, p.step, std::move(metadata)}));
}

std::string fork_thread(CheckpointStore& store, const ThreadHold& hold, const std::string& source_thread_id,
                        const std::string& new_thread_id, const std::string& checkpoint_id) {
  std::optional<Checkpoint> source =
      checkpoint_id.empty() ? store.load_latest(source_thread_id) : store.load_by_id(checkpoint_id);
  // A lookup by id is not tied to a thread, so the thread is compared here; an id from another
  // thread is refused like one that does not exist.
  if (!source || source->thread_id != source_thread_id)
    throw std::runtime_error("fork: no checkpoint " +
                             (checkpoint_id.empty() ? std::string("at all") : "'" + checkpoint_id + "'") +
                             " on thread '" + source_thread_id + "'");
  Checkpoint copy = *source;
  copy.id = Checkpoint::generate_id();
  copy.thread_id = new_thread_id;
  copy.parent_id = source->id;
  // Brings both metadata forms to one JSON object, since the members added below do not fit the
  // step form.
  json metadata = copy.metadata.to_json();
  if (!metadata.is_object()) metadata = json::object();
  // Replaces the source that was copied. A fork of a resume claim is therefore no claim itself,
  // and the question it carries can be answered on the new thread.
  metadata["source"] = "fork";
  metadata["forked_from"] = source->id;
  // The paused step's finished writes travel with the fork, whatever the
  // phase of the checkpoint that holds them: a fork answered later must not
  // run a finished task again.
  const std::string held = source->interrupt_phase == CheckpointPhase::NodeInterrupt
                               ? source->id
                               : metadata.value("pending_writes_of", std::string());
  if (!held.empty()) {
    // The writes are copied under the fork's id, so the reference must follow them. Forking an
    // update that names P gives a fork F naming F; a forked NodeInterrupt needs no member, because
    // restore_plan uses its own id.
    if (source->interrupt_phase != CheckpointPhase::NodeInterrupt) metadata["pending_writes_of"] = copy.id;
    // Stored before the checkpoint is saved, so a fork that can be loaded already has its finished
    // writes.
    for (const auto& w : store.get_writes(source_thread_id, held)) hold.put_writes(store, new_thread_id, copy.id, w);
  }
  copy.metadata = std::move(metadata);
  copy.timestamp = now_ms();
  try {
    hold.save(store, copy);
  } catch (...) {
    // No writes are left under an id no checkpoint has; the save's failure
    // is the caller's news.
    try {
      if (!held.empty()) store.clear_writes(new_thread_id, copy.id);
    } catch (...) {
    }
    // Rethrows the save's exception; one from the cleanup has been swallowed by then and cannot
    // replace it.
    throw;
  }
  return copy.id;
}

json state_view(const Checkpoint& c, bool with_values) {
  json channels = json::object();
  if (c.channel_values.is_object())
    for (const auto& [name, value] : c.channel_values.items())
      channels[name] =
          json{{"value", with_values ? value : json()}, {"version", c.channel_versions.version_json(name)}};
  return json{{"channels", std::move(channels)},
              {"checkpoint_id", c.id},
              {"step", c.step},
              {"next_nodes", c.next_nodes},
              {"interrupted", is_paused(c)}};
}

}  // namespace tarvello::graph
