#include "engine/core/graph/detail/tasks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tarvello::graph {
namespace {

// A Send task sees its own input as channel values. On the heap, as the
// cache entry below: what a task's coroutine keeps in its frame stays small
// enough for the executor to recycle the frame from one task to the next.
std::unique_ptr<GraphState> send_state(const Task& task, const GraphState& state) {
  if (!task.send_input) return nullptr;
  auto own = std::make_unique<GraphState>(state);
  if (task.send_input->is_object()) {
    for (const auto& [k, v] : task.send_input->items()) own->set(k, v);
  } else {
    own->set("input", *task.send_input);
  }
  return own;
}

}  // namespace

std::unique_ptr<TaskRunner::CacheEntry> TaskRunner::look_up_cache(std::size_t node, const GraphState& state) {
  // Streaming runs bypass the cache: a hit could not replay token events.
  if (settings_.cached_nodes.empty() || events_.streaming()) return nullptr;
  const std::string& name = graph_.name_of(node);
  auto it = settings_.cached_nodes.find(name);
  if (it == settings_.cached_nodes.end()) return nullptr;
  auto found = std::make_unique<CacheEntry>();
  CacheEntry& entry = *found;
  entry.policy = &it->second;
  NodeCacheKey key;
  key.node = name;
  key.execution = entry.policy->scope == CacheScope::Execution ? ctx_.run_id : std::string();
  key.state = entry.policy->key ? entry.policy->key(name, state) : state.values_json().dump();
  entry.hit = graph_.cache.lookup(key);
  if (!entry.hit) entry.key = std::move(key);
  return found;
}

void TaskRunner::refuse_attempt(const Task& task) const {
  throw run_cancelled("before node '" + graph_.name_of(task.node) + "' started");
}

void TaskRunner::announce_attempt(const Task& task, std::int64_t step, std::int32_t number) const {
  auto data = [&] { return EventData::task(step, task.id, number); };
  // Every caller calls the node right after this, on this thread.
  if (graph_.nodes[task.node]->runs_under_global_lock()) {
    // Delivered with the node's call, which checks the token once it has
    // been (see GraphNode::runs_under_global_lock).
    events_.emit_before_locked_call(GraphEvent::Type::NODE_START, graph_.name_of(task.node), data);
    return;
  }
  events_.emit(GraphEvent::Type::NODE_START, graph_.name_of(task.node), data);
  // A stop raised where the event was taken (a stream callback's Ctrl-C)
  // comes before the node's code: the node never starts.
  if (cancelled()) refuse_attempt(task);
}

void TaskRunner::close_attempt(const Task& task, std::int64_t step, const CacheEntry* cache, const NodeResult& result) {
  if (cache && cache->key && (!cache->policy->admit || cache->policy->admit(result)))
    graph_.cache.store(*cache->key, result);
  events_.emit(GraphEvent::Type::NODE_END, graph_.name_of(task.node), [&] { return EventData::task(step, task.id); });
}

double TaskRunner::back_off_ms(const RetryPolicy& policy, std::int32_t attempt) {
  double delay = policy.initial_delay_ms * std::pow(static_cast<double>(policy.backoff_multiplier), attempt - 1);
  delay = std::min(delay, static_cast<double>(policy.max_delay_ms));
  if (policy.jitter_pct > 0) {
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_real_distribution<double> jitter(-policy.jitter_pct / 100.0, policy.jitter_pct / 100.0);
    delay *= 1.0 + jitter(rng);
  }
  return delay;
}

asio::awaitable<void> TaskRunner::sleep_unless_cancelled(double ms) {
  if (ms <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000));
  // Short slices, so a cancellation ends the wait within one of them.
  while (std::chrono::steady_clock::now() < until && !cancelled()) {
    timer.expires_at(std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

bool TaskRunner::cached(std::size_t node) const {
  return !settings_.cached_nodes.empty() && !events_.streaming() && settings_.cached_nodes.count(graph_.name_of(node));
}

bool TaskRunner::run_now(const Task& task, std::int64_t step, TaskOutcome& out, std::exception_ptr& failed_first) {
  GraphNode& node = *graph_.nodes[task.node];
  // Cached nodes go through run, which looks the result up first.
  if (!node.runs_now() || cached(task.node)) return false;
  out.attempts = 1;
  try {
    begin_attempt(task, step, 1);
    std::unique_ptr<GraphState> own = task.send_input ? send_state(task, state_) : nullptr;
    NodeInput input{own ? own.get() : &state_, context_of(task), events_.sink(), 1};
    input.send_position = task.send_position;
    call(node, /*plain=*/true, input, out.result);
    end_attempt(task, step, nullptr, *out.result);
  } catch (...) {
    out.result.reset();  // a failed attempt leaves no result
    // An ending that no retry changes (a pause, a cancel, a stop) is the
    // task's outcome here, with nothing to await.
    if (settle(std::current_exception(), out)) return true;
    failed_first = std::current_exception();
    return false;
  }
  return true;
}

bool TaskRunner::settle(const std::exception_ptr& failure, TaskOutcome& out) {
  try {
    std::rethrow_exception(failure);
  } catch (const NodeInterrupt& interrupt) {
    out.interrupt = interrupt;
    return true;
  } catch (const CancelledException&) {
    out.error = failure;
    return true;
  } catch (...) {
    // any other failure: the one rule of retries decides
  }
  if (!is_final(failure)) return false;  // may be retried
  out.error = failure;
  return true;
}

asio::awaitable<TaskOutcome> TaskRunner::run(const Task& task, std::int64_t step, std::exception_ptr failed_first) {
  TaskOutcome out;
  std::unique_ptr<GraphState> own = send_state(task, state_);
  const GraphState& state = own ? *own : state_;
  // null: not cached (and never for a task whose first attempt the caller made).
  // A task given an answer (or a paused run to continue) is never served from
  // the cache nor stored in it: its key leaves the answer out, so the entry
  // would hand one thread's approval to another that was never asked.
  const RunContext* task_ctx = context_of(task);
  const bool answered = task_ctx->resume_value || !task_ctx->paused_run.is_null();
  std::unique_ptr<CacheEntry> cache = failed_first || answered ? nullptr : look_up_cache(task.node, state);
  if (cache && cache->hit) {
    out.result = std::move(cache->hit);
    co_return out;
  }
  const RetryPolicy& policy = graph_.retry_policy_of(settings_, task.node);
  const std::int32_t max_attempts = std::max<std::int32_t>(policy.max_retries, 0) + 1;
  NodeInput input{&state, task_ctx, events_.sink()};
  input.send_position = task.send_position;
  input.send_key = task.send_key;
  GraphNode& node = *graph_.nodes[task.node];
  for (std::int32_t number = 1;; ++number) {
    out.attempts = number;
    std::exception_ptr failure;
    if (number == 1 && failed_first) {
      failure = std::move(failed_first);
    } else {
      input.attempt = number;
      try {
        // A cancelled run refuses the attempt here: the task's outcome, like
        // any other ending, so that the stop that cancelled the run (Ctrl-C
        // in a task beside it) is what the step raises.
        begin_attempt(task, step, number);
        if (auto later = call(node, node.runs_now(), input, out.result)) out.result.emplace(co_await std::move(*later));
        end_attempt(task, step, cache.get(), *out.result);
        co_return out;
      } catch (...) {
        out.result.reset();  // a failed attempt leaves no result
        failure = std::current_exception();
      }
    }
    if (settle(failure, out)) co_return out;
    if (number < max_attempts) co_await sleep_unless_cancelled(back_off_ms(policy, number));
    if (number >= max_attempts) {
      out.error = failure;
      co_return out;
    }
    if (cancelled()) {
      // Stopped while waiting to try again: a cancelled run, which the caller
      // must be able to tell from a failure; the node's last error is named.
      std::string where = "during the retry back-off of node '" + graph_.name_of(task.node) + "'";
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        where.append(" (its last error: ").append(e.what()).append(")");
      } catch (...) {
      }
      out.error = std::make_exception_ptr(run_cancelled(where));
      co_return out;
    }
  }
}

}  // namespace tarvello::graph
