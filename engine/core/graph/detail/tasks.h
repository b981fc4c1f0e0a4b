#pragma once
// One task of a step: a cache lookup, then attempts of the node with back-off
// between them, each back-off a sleep that cancellation cuts short. Every
// call of a node, in every kind of step, goes through here.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "engine/core/graph/detail/engine_impl.h"
#include "engine/core/graph/run_context.h"
#include "engine/core/graph/detail/run_events.h"
#include "engine/core/graph/calling_run.h"

namespace tarvello::graph {

class TaskRunner {
 public:
  // Everything referred to outlives the runner; state and ctx are read at
  // each task, so they may change between steps.
  TaskRunner(GraphEngine::Impl& graph, const Settings& settings, const GraphState& state, RunContext& ctx,
             const RunEvents& events)
      : graph_(graph), settings_(settings), state_(state), ctx_(ctx), events_(events) {}

  // The whole task, or (failed_first set) the rest of one whose first attempt
  // run_now made and which failed with it.
  asio::awaitable<TaskOutcome> run(const Task& task, std::int64_t step, std::exception_ptr failed_first = nullptr);

  // The first attempt of a plain task (not cached, a node with a plain call;
  // a Send task's too) with no coroutine at all, which the common task saves:
  // true when the task ended here, its result in out (a fresh outcome). False
  // when it needs run: whole, or from its second attempt when failed_first
  // was set to the failure of its first.
  bool run_now(const Task& task, std::int64_t step, TaskOutcome& out, std::exception_ptr& failed_first);

  // Tasks that see a context of their own instead of the run's, by task id
  // (the tasks of a resumed step that an answer or a paused run is for).
  // Read at each task; contexts must outlive the runner.
  void use_task_contexts(const std::map<std::string, RunContext>* contexts) { task_contexts_ = contexts; }

 private:
  const RunContext* context_of(const Task& task) const {
    if (!task_contexts_ || task_contexts_->empty()) return &ctx_;
    auto it = task_contexts_->find(task.id);
    return it == task_contexts_->end() ? &ctx_ : &it->second;
  }
  struct CacheEntry {
    std::optional<NodeCacheKey> key;  // set when the node's results are cached
    const CacheKeyPolicy* policy = nullptr;
    std::optional<NodeResult> hit;
  };
  // Null when the node's results are not cached (or the run streams).
  std::unique_ptr<CacheEntry> look_up_cache(std::size_t node, const GraphState& state);
  // An attempt of the node: its start event, the call, then what a result
  // does: the cache entry and the end event. Kept in run's loop rather than a
  // coroutine of its own, which would cost a frame per task.
  // The checks every attempt makes are here; what a streaming run or a
  // cached node adds, out of line (most tasks pay for no call).
  void begin_attempt(const Task& task, std::int64_t step, std::int32_t number) const {
    // A cancelled run starts no more work, not even the rest of the step in
    // progress (the other tasks of a fan-out, a retry).
    if (cancelled()) refuse_attempt(task);
    if (events_.streaming()) announce_attempt(task, step, number);
  }
  void end_attempt(const Task& task, std::int64_t step, const CacheEntry* cache, const NodeResult& result) {
    if (cache || events_.streaming()) close_attempt(task, step, cache, result);
  }
  [[noreturn]] void refuse_attempt(const Task& task) const;
  void announce_attempt(const Task& task, std::int64_t step, std::int32_t number) const;
  void close_attempt(const Task& task, std::int64_t step, const CacheEntry* cache, const NodeResult& result);
  // The one place a node is called. A node with a plain call (plain: its
  // runs_now(), which the caller has asked already) is called at once, its
  // result put in result; any other node's call is returned unstarted, for
  // the caller to await. Inline: the plain call of the common task pays for
  // no call of its own.
  static std::optional<asio::awaitable<NodeResult>> call(GraphNode& node, bool plain, const NodeInput& input,
                                                         std::optional<NodeResult>& result) {
    if (!plain) return node.run(input);
    NodeCallScope scope(input.ctx, input.ctx ? input.ctx->thread_hold : 0);
    result.emplace(PlainCall{node, input});
    return std::nullopt;
  }
  // The plain call, made where the result is constructed: the result is the
  // call's own, not moved there from it.
  struct PlainCall {
    GraphNode& node;
    const NodeInput& input;
    operator NodeResult() const { return node.run_now(input); }  // NOLINT(google-explicit-constructor)
  };
  bool cached(std::size_t node) const;
  static double back_off_ms(const RetryPolicy& policy, std::int32_t attempt);
  asio::awaitable<void> sleep_unless_cancelled(double ms);
  // Whether the failure ends the task (an interrupt, a cancellation, a final
  // failure: is_final, errors.h), which out then records; false when it may
  // be retried.
  static bool settle(const std::exception_ptr& failure, TaskOutcome& out);
  bool cancelled() const noexcept { return is_cancelled(ctx_.cancel_token); }

  GraphEngine::Impl& graph_;
  const Settings& settings_;
  const GraphState& state_;
  RunContext& ctx_;
  const RunEvents& events_;
  const std::map<std::string, RunContext>* task_contexts_ = nullptr;
};

}  // namespace tarvello::graph
