#include "engine/core/graph/detail/runs.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <stdexcept>

#include "engine/core/base/chat_json.h"
#include "engine/core/graph/detail/checkpointing.h"
#include "engine/core/graph/provider_messages_write.h"
#include "engine/core/graph/detail/runner.h"
#include "engine/core/base/usage_accumulator.h"
#include "engine/core/tools/tool_policy.h"

namespace tarvello::graph {
namespace {

// The clock in nanoseconds as 16 hex digits (as a checkpoint id begins), then
// a counter of the process's runs.
std::string new_run_id() {
  static std::atomic<std::uint64_t> counter{0};
  const auto ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  static constexpr char kHex[] = "0123456789abcdef";
  // Written into a buffer first: the id is allocated once.
  char id[40];
  for (int i = 0; i < 16; ++i) id[15 - i] = kHex[(ns >> (4 * i)) & 0xf];
  id[16] = '-';
  const auto end = std::to_chars(id + 17, id + sizeof id, counter.fetch_add(1) + 1).ptr;
  return std::string(id, end);
}

// The run's context from its configuration and metadata. A run always has a
// cancel token and a usage accumulator (the engine makes those the caller did
// not supply), and whatever extension the installed factory makes for it.
void fill_context(RunPlan& p, const Settings& s, const RunConfig& config, const RunMetadata* metadata) {
  RunContext& ctx = p.ctx;
  ctx.cancel_token = config.cancel_token ? config.cancel_token : std::make_shared<CancelToken>();
  ctx.usage = config.usage ? config.usage : std::make_shared<UsageAccumulator>();
  ctx.extension = make_run_extension(config, s.extension.get());
  ctx.tool_gate = s.tool_gate;
  ctx.tool_controller = s.tool_controller;
  ctx.held_tool_slots = current_held_tool_slots();
  ctx.hooks = s.hooks;
  ctx.thread_id = config.thread_id;
  ctx.stream_mode = config.stream_mode;
  ctx.store = s.store;
  ctx.run_id = new_run_id();
  if (metadata) {
    if (!metadata->run_id.empty()) ctx.run_id = metadata->run_id;
    ctx.trace_id = metadata->trace_id;
    ctx.budget_cancel_token = metadata->budget_cancel_token;
    ctx.deadline = metadata->deadline;
    if (metadata->budget_cancel_token) metadata->budget_cancel_token->link(ctx.cancel_token);
  }
  p.max_steps = config.max_steps;
  p.mode = config.stream_mode;
  p.thread_id = config.thread_id;
}

void take_checkpoint(RunPlan& p, RestoredPlan restored) {
  p.state = std::move(restored.state);
  p.barriers = std::move(restored.barriers);
  p.step = restored.step;
  p.parent_id = std::move(restored.parent_id);
  p.tasks = std::move(restored.tasks);
  p.pending_writes_of = std::move(restored.pending_writes_of);
}

// A typed history in the configuration replaces the messages channel.
void apply_provider_messages(const GraphEngine::Impl& g, RunPlan& p, const RunConfig& config) {
  if (!config.provider_messages) return;
  g.apply_write(p.state, provider_messages_write(*config.provider_messages, ChannelWrite::Mode::OVERWRITE));
}

}  // namespace

RunResult start_run(GraphEngine::Impl& g, const RunConfig& config, const RunMetadata* metadata,
                    const EventFn& on_event) {
  auto s = g.snapshot();
  RunPlan p;
  fill_context(p, *s, config, metadata);
  p.on_event = on_event;
  p.state = g.fresh_state();
  if (config.resume_if_exists && s->checkpoints && !config.thread_id.empty())
    if (auto latest = s->checkpoints->load_latest(config.thread_id)) {
      // The thread's state, but a new run from __start__: what was left to do is dropped.
      take_checkpoint(p, restore_plan(g, *latest));
      p.tasks.clear();
      p.pending_writes_of.clear();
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
  router.after_start(p.state);
  p.tasks = router.take();
  p.save_before = true;
  return drive_run(g, std::move(s), p);
}

RunResult continue_run(GraphEngine::Impl& g, const Checkpoint& from, const std::string& thread_id, json value,
                       const EventFn& on_event, const RunConfig* config, const RunMetadata* metadata) {
  auto s = g.snapshot();
  RunPlan p;
  RunConfig defaults;
  defaults.thread_id = thread_id;
  fill_context(p, *s, config ? *config : defaults, metadata);
  p.thread_id = thread_id;
  p.ctx.thread_id = thread_id;
  p.on_event = on_event;
  take_checkpoint(p, restore_plan(g, from));
  if (config) apply_provider_messages(g, p, *config);
  p.ctx.resume_value = value;
  p.ctx.resumed_step = static_cast<std::int32_t>(from.step + 1);
  // The answer also reaches a conversation as the user's turn.
  // (An answer to the tool gate is an approval, not a turn: it would come
  // between the tool calls and their results, which providers refuse.)
  if (!value.is_null() && g.channels.count(kMessagesChannel) && !answers_tool_gate(from)) {
    ChatMessage turn;
    turn.role = "user";
    turn.content = value.is_string() ? value.get<std::string>() : value.dump();
    g.apply_write(
        p.state, ChannelWrite{kMessagesChannel, json::array({chat_message_to_json(turn)}), ChannelWrite::Mode::REDUCE});
  }
  return drive_run(g, std::move(s), p);
}

}  // namespace tarvello::graph
