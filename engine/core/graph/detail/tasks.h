#pragma once
// One task of a step: a cache lookup, then attempts of the node with back-off
// between them, each back-off a sleep that cancellation cuts short.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "engine/core/graph/detail/engine_impl.h"
#include "engine/core/graph/run_context.h"
#include "engine/core/graph/detail/run_events.h"

namespace tarvello::graph {

class TaskRunner {
 public:
  // Everything referred to outlives the runner; state and ctx are read at
  // each task, so they may change between steps.
  TaskRunner(GraphEngine::Impl& graph, const Settings& settings, const GraphState& state, RunContext& ctx,
             const RunEvents& events)
      : g_(graph), s_(settings), state_(state), ctx_(ctx), events_(events) {}

  // failed_first: the first attempt was made by the caller (see start) and
  // failed with it; run goes on from there.
  asio::awaitable<TaskOutcome> run(const Task& task, std::int64_t step, std::exception_ptr failed_first = nullptr);

  // The first attempt of a plain task (no Send input, not cached), for a
  // caller that calls the node itself and so saves this runner's coroutine
  // for every task: start gives the node's input (nothing when the task needs
  // run), then the caller hands the node's result to finished, or its failure
  // to run(task, step, failure).
  std::optional<NodeInput> start(const Task& task, std::int64_t step);
  // Fills out, a fresh outcome, in place.
  void finished(TaskOutcome& out, const Task& task, std::int64_t step, NodeResult&& result) {
    end_attempt(task, step, nullptr, result);
    out.attempts = 1;
    out.result.emplace(std::move(result));
  }

 private:
  struct CacheEntry {
    std::optional<NodeCacheKey> key;  // set when the node's results are cached
    const CacheKeyPolicy* policy = nullptr;
    std::optional<NodeResult> hit;
  };
  // Null when the node's results are not cached (or the run streams).
  std::unique_ptr<CacheEntry> look_up_cache(std::size_t node, const GraphState& state);
  // One call of the node: its start event, then (in run) the call, then
  // what a result does: the cache entry and the end event. Kept in run's
  // loop rather than a coroutine of its own, which would cost a frame per task.
  void begin_attempt(const Task& task, std::int64_t step, std::int32_t number) const;
  void end_attempt(const Task& task, std::int64_t step, const CacheEntry* cache, const NodeResult& result);
  static double back_off_ms(const RetryPolicy& policy, std::int32_t attempt);
  asio::awaitable<void> sleep_unless_cancelled(double ms);
  // Whether the failure ends the task (an interrupt, a cancellation, a
  // closed boundary), which out then records; false when it may be retried.
  static bool settle(const std::exception_ptr& failure, TaskOutcome& out);
  bool cancelled() const noexcept { return is_cancelled(ctx_.cancel_token); }

  GraphEngine::Impl& g_;
  const Settings& s_;
  const GraphState& state_;
  RunContext& ctx_;
  const RunEvents& events_;
};

}  // namespace tarvello::graph
