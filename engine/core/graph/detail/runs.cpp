#include "engine/core/graph/detail/runs.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "engine/core/graph/calling_run.h"
#include "engine/core/graph/chat_json.h"
#include "engine/core/graph/detail/checkpointing.h"
#include "engine/core/graph/provider_messages_write.h"
#include "engine/core/graph/detail/runner.h"
#include "engine/core/graph/detail/step_buffers.h"
#include "engine/core/graph/detail/thread_holds.h"
#include "engine/core/base/usage_accumulator.h"
#include "engine/core/tools/tool_policy.h"
#include "sdk/core/fork.h"

namespace tarvello::graph {
namespace {

// A run's id: its thread's prefix, the clock in nanoseconds as 16 hex digits
// (as a checkpoint id begins) when the thread first made one, then the run's
// number. A thread takes its numbers from the process's in blocks, so that no
// two runs of the process share one, and its prefix keeps them apart from
// another process's: a forked child's thread makes a prefix of its own. Only
// the first run of a thread reads the clock.
struct RunIds {
  ovra::fork::ProcessStamp made_in;
  bool made = false;
  char prefix[16];
  std::uint64_t next = 0;  // the thread's next number, while below end
  std::uint64_t end = 0;
};
thread_local RunIds run_ids;

std::string new_run_id() {
  static constexpr std::uint64_t kBlock = 1024;
  static std::atomic<std::uint64_t> blocks{0};
  RunIds& ids = run_ids;
  if (!ids.made || ids.made_in.inherited()) {
    const auto ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) ids.prefix[15 - i] = kHex[(ns >> (4 * i)) & 0xfu];
    ids.made_in.renew();
    ids.made = true;
  }
  if (ids.next == ids.end) {
    ids.next = blocks.fetch_add(kBlock) + 1;
    ids.end = ids.next + kBlock;
  }
  // Written into a buffer first: the id is allocated once.
  char id[40];
  std::memcpy(id, ids.prefix, sizeof ids.prefix);
  id[16] = '-';
  const auto end = std::to_chars(id + 17, id + sizeof id, ids.next++).ptr;
  return std::string(id, end);
}

// The usage record of the last run on this thread that made its own, kept for
// the thread's next such run: it is reused only once nothing else holds it
// (a caller or node that kept the run's record keeps it as the run left it).
thread_local std::shared_ptr<UsageAccumulator> spare_usage;

// Whether the thread's spare is held by nothing else, ordered after whatever
// another thread did with it before letting go.
template <class T>
bool held_alone(const std::shared_ptr<T>& spare) noexcept {
  if (!spare || spare.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

std::shared_ptr<UsageAccumulator> own_usage() {
  if (held_alone(spare_usage)) {
    spare_usage->reset();
    return spare_usage;
  }
  spare_usage = std::make_shared_for_overwrite<UsageAccumulator>();
  return spare_usage;
}

// The cancel token of the last run on this thread that made its own, kept
// for the thread's next such run while nothing else holds it or ever reached
// it (CancelToken::reached): such a token is as it was made, never cancelled,
// linked or listened to.
thread_local std::shared_ptr<CancelToken> spare_token;

std::shared_ptr<CancelToken> own_token() {
  if (held_alone(spare_token) && !spare_token->reached()) return spare_token;
  // Made for overwrite: each member is made as it is declared, where a plain
  // make_shared would zero the whole (large) object first.
  spare_token = std::make_shared_for_overwrite<CancelToken>();
  return spare_token;
}

// The run's context from its configuration and metadata. A run always has a
// cancel token and a usage accumulator (the engine makes those the caller did
// not supply), and whatever extension the engine's factory makes for it.
// The context is a fresh one: what it would take empty is left as it is.
void fill_context(RunPlan& p, const Settings& s, const RunConfig& config, const RunMetadata* metadata) {
  RunContext& ctx = p.ctx;
  ctx.cancel_token = config.cancel_token ? config.cancel_token : own_token();
  // A run started inside a node of another run (another graph the node runs)
  // is part of that run's work: it stops with it.
  if (const RunContext* outer = calling_run(); outer && outer->cancel_token)
    outer->cancel_token->link(ctx.cancel_token);
  ctx.usage = config.usage ? config.usage : own_usage();
  if (s.extension_factory) ctx.extension = s.extension_factory(config, s.extension.get());
  if (s.tool_gate) ctx.tool_gate = s.tool_gate;
  if (s.tool_controller) ctx.tool_controller = s.tool_controller;
  if (HeldToolSlots held = current_held_tool_slots()) ctx.held_tool_slots = std::move(held);
  if (s.hooks) ctx.hooks = s.hooks;
  if (!config.thread_id.empty()) ctx.thread_id = config.thread_id;
  ctx.stream_mode = config.stream_mode;
  if (config.task_tally) ctx.task_tally = config.task_tally;
  if (s.store) ctx.store = s.store;
  if (metadata && !metadata->run_id.empty())
    ctx.run_id = metadata->run_id;
  else
    ctx.run_id = new_run_id();
  if (metadata) {
    ctx.trace_id = metadata->trace_id;
    ctx.budget_cancel_token = metadata->budget_cancel_token;
    ctx.deadline = metadata->deadline;
    if (metadata->budget_cancel_token) metadata->budget_cancel_token->link(ctx.cancel_token);
  }
  p.max_steps = config.max_steps;
}

void take_checkpoint(RunPlan& p, RestoredPlan restored) {
  p.state = std::move(restored.state);
  p.barriers = std::move(restored.barriers);
  p.step = restored.step;
  p.parent_id = std::move(restored.parent_id);
  p.tasks = std::move(restored.tasks);
  p.pending_writes_of = std::move(restored.pending_writes_of);
}

// Who a resume's answer is for: the task whose question the caller saw, and
// no other. A checkpoint that records no question gives it to nobody (the
// entries refuse an answer for one).
void take_answer(RunPlan& p, RestoredPlan& restored, std::optional<json> value) {
  const bool asked = !restored.asked_task.empty() || !restored.asked_node.empty();
  if (asked && value) {
    p.resume.value = std::move(value);
    p.resume.task = std::move(restored.asked_task);
    p.resume.node = std::move(restored.asked_node);
    p.resume.pending = true;
  }
  if (!restored.paused_runs.is_null()) {
    p.resume.paused_runs = std::move(restored.paused_runs);
    p.resume.pending = true;
  }
}

// The answer also reaches a conversation as the user's turn.
// (An answer to the tool gate is an approval, not a turn: it would come
// between the tool calls and their results, which providers refuse.)
void add_answer_turn(const GraphEngine::Impl& g, RunPlan& p, const Checkpoint& from, const json& value) {
  if (value.is_null() || !g.channels.count(kMessagesChannel) || answers_tool_gate(from)) return;
  ChatMessage turn;
  turn.role = "user";
  turn.content = value.is_string() ? value.get<std::string>() : value.dump();
  g.apply_write(p.state,
                ChannelWrite{kMessagesChannel, json::array({chat_message_to_json(turn)}), ChannelWrite::Mode::REDUCE});
}

// A typed history in the configuration replaces the messages channel.
void apply_provider_messages(const GraphEngine::Impl& g, RunPlan& p, const RunConfig& config) {
  if (!config.provider_messages) return;
  g.apply_write(p.state, provider_messages_write(*config.provider_messages, ChannelWrite::Mode::OVERWRITE));
}

// Drives a run that claims the pause it answers (p.claim). The loser of a
// claim gets the one refusal, having run nothing. (An answer that failed
// before its claim was settled gives the pause back: drive_run does, where
// the run ends.)
RunResult drive_claiming(GraphEngine::Impl& g, std::shared_ptr<const Settings> s, PlannedRun& run,
                         const char* operation) {
  std::shared_ptr<CheckpointStore> store = s->checkpoints;
  const std::string thread_id = run.plan().ctx.thread_id;
  try {
    return drive_run(g, std::move(s), run);
  } catch (const ClaimLost&) {
    auto latest = store->load_latest(thread_id);
    refuse_answer(operation, thread_id, latest ? latest->id : std::string());
  }
}

}  // namespace

RunResult start_run(GraphEngine::Impl& g, const RunConfig& config, const RunMetadata* metadata,
                    const EventFn& on_event) {
  auto s = g.snapshot();
  PlannedRun run;
  RunPlan& p = run.plan();
  fill_context(p, *s, config, metadata);
  // Held before the thread is read: whatever held it before (a run, its
  // remainder winding up after its caller was told it ended, an edit, in
  // this process or another) has let go of it first.
  const bool goes_on = config.resume_if_exists && !config.thread_id.empty();
  // The pause a run that goes on from the thread's state found before it
  // waited for another holder: answered meanwhile (by the holder), it is no
  // question this run may claim.
  std::optional<std::string> seen_pause;
  if (s->checkpoints) {
    BeforeWait before_wait;
    if (goes_on)
      before_wait = [&](const HoldBlocker& holder) {
        auto seen = s->checkpoints->load_latest(config.thread_id);
        if (!seen) return;
        if (is_resume_claim(*seen) || (holder.answering && is_paused(*seen)))
          refuse_answer("run", config.thread_id, seen->id);
        if (is_paused(*seen)) seen_pause = seen->id;
      };
    p.hold = hold_thread(s->checkpoints, config.thread_id, HoldFor::Run, "run", p.ctx.cancel_token, before_wait);
    p.ctx.thread_hold = p.hold.id();
  }
  p.on_event = on_event;
  g.fresh_state(p.state);
  // The pause this run answers; made only when there is one (an empty
  // optional of a checkpoint would still be zeroed whole on every run).
  std::unique_ptr<Checkpoint> paused;
  // Without a store every turn would start from nothing, the conversation
  // kept nowhere: as much a lost promise as a pause nobody could answer.
  if (config.resume_if_exists && !s->checkpoints)
    throw std::runtime_error(
        "run: resume_if_exists=True needs a checkpoint store to keep the thread's state between runs, but the engine "
        "has none: pass one to compile() or call set_checkpoint_store() (for example with an "
        "InMemoryCheckpointStore)");
  if (goes_on)
    if (auto latest = s->checkpoints->load_latest(config.thread_id)) {
      // The thread's state, but a new run from __start__: what was left to do is dropped.
      // A run that so answers a pause claims it, as a resume does; one that
      // finds a pause being answered right now stops there.
      if (is_resume_claim(*latest) ||
          (seen_pause && latest->id != *seen_pause && !continues_pause(*s->checkpoints, *latest, *seen_pause)))
        refuse_answer("run", config.thread_id, latest->id);
      take_checkpoint(p, restore_plan(g, *latest));
      p.tasks.clear();
      p.pending_writes_of.clear();
      if (is_paused(*latest)) {
        p.hold.mark_answering();
        // Its claim drops the question: the new run answers nothing.
        p.before_metadata = json{{"source", kResumeSource}};
        paused = std::make_unique<Checkpoint>(std::move(*latest));
        p.claim.pause = paused.get();
      }
    }
  apply_provider_messages(g, p, config);
  if (config.input.is_object()) {
    // Shared with the config, not copied: the input was committed when it was converted.
    for (std::size_t i = 0; i < config.input.size(); ++i)
      g.apply_input(p.state, config.input.name(i), config.input.value(i));
  } else if (!config.input.other().is_null()) {
    throw std::invalid_argument("RunConfig.input must be a dict of channel values");
  }
  Router router(g);
  router.lend(borrow_first_step_buffer());
  router.after_start(p.state);
  p.tasks = router.take();
  p.save_before = true;
  if (!paused) return drive_run(g, std::move(s), run);
  return drive_claiming(g, std::move(s), run, "run");
}

RunResult continue_run(GraphEngine::Impl& g, const Checkpoint& from, const std::string& thread_id, json value,
                       const EventFn& on_event, const RunConfig* config, const RunMetadata* metadata, bool claim,
                       const char* operation, ThreadHold hold) {
  auto s = g.snapshot();
  PlannedRun run;
  RunPlan& p = run.plan();
  RunConfig defaults;
  defaults.thread_id = thread_id;
  fill_context(p, *s, config ? *config : defaults, metadata);
  p.ctx.thread_id = thread_id;
  p.hold = std::move(hold);
  p.ctx.thread_hold = p.hold.id();
  p.on_event = on_event;
  RestoredPlan restored = restore_plan(g, from);
  // The step limit the paused run was started with, unless the caller set one.
  if (restored.max_steps && (!config || config->max_steps == RunConfig().max_steps)) p.max_steps = *restored.max_steps;
  take_answer(p, restored, value);
  take_checkpoint(p, std::move(restored));
  if (config) apply_provider_messages(g, p, *config);
  p.ctx.resumed_step = static_cast<std::int32_t>(from.step + 1);
  add_answer_turn(g, p, from, value);
  if (!claim) return drive_run(g, std::move(s), run);
  p.hold.mark_answering();
  // The run's first save, a Before checkpoint, claims the checkpoint it
  // continues: it is saved only while that one is still the thread's latest.
  // Of two answers to one pause exactly one goes on; the other runs nothing.
  p.save_before = true;
  p.claim.pause = &from;
  p.before_metadata = claim_metadata(from);
  return drive_claiming(g, std::move(s), run, operation);
}

ThreadHold hold_run(const GraphEngine::Impl& g, RunConfig& config, const char* operation,
                    const BeforeWait& before_wait) {
  if (!config.cancel_token) config.cancel_token = std::make_shared<CancelToken>();
  return hold_thread(g.snapshot()->checkpoints, config.thread_id, HoldFor::Run, operation, config.cancel_token,
                     before_wait);
}

RunResult run_nested(GraphEngine::Impl& g, const RunConfig& config, NestedRun& nested, const RunContext* inner) {
  auto s = g.snapshot();
  PlannedRun run;
  RunPlan& p = run.plan();
  if (inner) {
    p.ctx = *inner;
    p.max_steps = config.max_steps;
  } else {
    fill_context(p, *s, config, nullptr);
  }
  p.nested = &nested;
  if (nested.paused.is_null()) {
    g.fresh_state(p.state);
    if (config.input.is_object())
      for (std::size_t i = 0; i < config.input.size(); ++i)
        g.apply_input(p.state, config.input.name(i), config.input.value(i));
    Router router(g);
    router.after_start(p.state);
    p.tasks = router.take();
    return drive_run(g, std::move(s), run);
  }
  // The run continues where it paused, on the state it had then.
  PauseRecord paused = read_pause_record(nested.paused);
  nested.paused = json();
  nested.written = std::move(paused.written);
  p.finished = std::move(paused.finished);
  RestoredPlan restored = restore_plan(g, paused.checkpoint);
  take_answer(p, restored, nested.answer);
  take_checkpoint(p, std::move(restored));
  for (const auto& name : nested.changed)
    if (p.state.has_channel(name))
      if (auto value = config.input.find(name)) p.state.set_shared(name, std::move(value));
  p.ctx.resumed_step = static_cast<std::int32_t>(paused.checkpoint.step + 1);
  if (nested.answer) add_answer_turn(g, p, paused.checkpoint, *nested.answer);
  return drive_run(g, std::move(s), run);
}

}  // namespace tarvello::graph
