#include "engine/core/graph/runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/io_context.hpp>

#include "engine/core/graph/checkpointing.h"
#include "engine/core/graph/join.h"
#include "engine/core/graph/live_runs.h"
#include "engine/core/graph/provider_outcomes.h"
#include "engine/core/hook_runtime.h"
#include "engine/core/hooks/hook_errors.h"
#include "engine/core/usage/usage_accumulator.h"

namespace tarvello::graph {

namespace {
// How long a step's running tasks may go without one starting or ending
// before one more thread joins in. Short calls end well inside it; a task
// that sleeps, waits on I/O or on a barrier does not.
constexpr auto kStall = std::chrono::microseconds(100);
}  // namespace

Runner::Runner(GraphEngine::Impl& graph, std::shared_ptr<const Settings> settings, RunPlan plan)
    : g_(graph),
      s_(std::move(settings)),
      p_(std::move(plan)),
      events_(p_.on_event, p_.mode),
      task_runner_(g_, *s_, p_.state, p_.ctx, events_),
      router_(g_),
      last_hook_(std::chrono::steady_clock::now()),
      outcomes_absorbed_(p_.outcomes_before) {}

asio::awaitable<RunResult> Runner::execute() {
  std::exception_ptr failure;
  try {
    // Hook data is built only for a run that has hooks to see it.
    if (p_.ctx.hooks) co_await fire(HookPhase::MessageAdmitted, std::string("run_started"), event_data({}));
    begin_run();
    co_await publish_checkpoints();
    while (!p_.tasks.empty()) {
      if (!begin_step()) co_return co_await publish(finish(/*exhausted=*/true), std::string("max_steps_exhausted"));
      std::vector<Task> tasks = take_tasks();
      std::vector<TaskOutcome> outcomes = co_await run_tasks(tasks);
      raise_first_failure(tasks, outcomes);
      if (auto paused = interrupt_of(outcomes))
        co_return co_await publish(pause_for(tasks, outcomes, *paused), std::string("interrupted"));
      commit(tasks, outcomes);
      p_.tasks = route(tasks, outcomes);
      checkpoint(CheckpointPhase::After, p_.tasks);
      co_await publish_checkpoints();
    }
    co_return co_await publish(finish(/*exhausted=*/false), std::string("completed"));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await run_ended(failure);
  std::rethrow_exception(failure);
}

// --- hook phases -----------------------------------------------------------------

// The data of a run's hook event: the thread and step, then the given pairs.
json Runner::event_data(std::vector<json> pairs) const {
  json data{{"thread_id", p_.thread_id}, {"step", p_.step}};
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) data[pairs[i].get<std::string>()] = std::move(pairs[i + 1]);
  return data;
}

asio::awaitable<void> Runner::fire(HookPhase phase, std::string type, json data) {
  if (!p_.ctx.hooks) co_return;
  data["graph"] = g_.graph.name;
  ToolExecutionContext context{p_.ctx.cancel_token};
  RuntimeEvent event{std::move(type), p_.thread_id, p_.ctx.run_id, std::move(data)};
  co_await p_.ctx.hooks->fire(phase, std::move(event), std::move(context));
}

asio::awaitable<void> Runner::publish_checkpoints() {
  auto saved = std::move(unpublished_);
  unpublished_.clear();
  if (!p_.ctx.hooks) co_return;
  for (auto& [id, phase] : saved) {
    json data = event_data({"checkpoint_id", id, "phase", static_cast<int>(phase)});
    co_await fire(HookPhase::CheckpointPublished, std::string("checkpoint_published"), std::move(data));
  }
}

// Every result a run hands back passes the terminal phase first: a hook that
// closes it keeps the result from being published.
asio::awaitable<RunResult> Runner::publish(RunResult result, std::string status) {
  co_await publish_checkpoints();
  if (p_.ctx.hooks) {
    json data = event_data({"status", status, "checkpoint_id", result.checkpoint_id});
    co_await fire(HookPhase::BeforeTerminalPublication, std::string("before_terminal_publication"), std::move(data));
  }
  co_return result;
}

// The failure phases only report: the run's own error is what the caller gets,
// whatever a hook of these phases does.
asio::awaitable<void> Runner::run_ended(std::exception_ptr failure) {
  if (!p_.ctx.hooks) co_return;
  HookPhase phase = HookPhase::RunFailed;
  std::string type = "run_failed";
  std::string what = "unknown error";
  try {
    std::rethrow_exception(failure);
  } catch (const CancelledException& e) {
    phase = HookPhase::RunCancelled;
    type = "run_cancelled";
    what = e.what();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  json data = event_data({"error", what});
  try {
    co_await fire(phase, std::move(type), std::move(data));
  } catch (...) {
  }
}

// --- phases --------------------------------------------------------------------

void Runner::begin_run() {
  if (p_.save_before) checkpoint(CheckpointPhase::Before, p_.tasks, json{{"source", "input"}});
  if (!p_.pending_writes_of.empty() && s_->checkpoints)
    for (auto& w : s_->checkpoints->get_writes(p_.thread_id, p_.pending_writes_of))
      paused_writes_.emplace(w.task_id, std::move(w));
}

bool Runner::begin_step() {
  check_cancelled("before the next step");
  if (const auto& hook = between_steps_hook()) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_hook_ >= std::chrono::milliseconds(50)) {
      last_hook_ = now;
      hook();
    }
  }
  if (steps_ >= p_.max_steps) return false;
  ++steps_;
  ++p_.step;
  p_.ctx.step = static_cast<std::int32_t>(p_.step);
  return true;
}

std::vector<Task> Runner::take_tasks() {
  std::vector<Task> tasks = std::move(p_.tasks);
  p_.tasks.clear();
  // Task ids name a task across an interrupt and its resume; only
  // checkpoints and events need them.
  if (s_->checkpoints || events_.streaming())
    for (std::size_t i = 0; i < tasks.size(); ++i)
      if (tasks[i].id.empty())
        tasks[i].id = std::to_string(p_.step) + ":" + std::to_string(i) + ":" + g_.name_of(tasks[i].node);
  return tasks;
}

asio::awaitable<std::vector<TaskOutcome>> Runner::run_tasks(const std::vector<Task>& tasks) {
  std::vector<TaskOutcome> outcomes(tasks.size());
  std::vector<std::size_t> to_run;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto done = paused_writes_.find(tasks[i].id);
    if (done == paused_writes_.end()) {
      to_run.push_back(i);
      continue;
    }
    // Finished before the interrupt that paused this step: reuse its writes.
    outcomes[i].result = result_of(done->second);
  }
  paused_writes_.clear();
  const bool parallel = to_run.size() > 1 && s_->worker_count > 1 && s_->pool && !s_->pool->stopped();
  if (!parallel) {
    // A lone task, or one worker: inline, in order, on this executor.
    for (std::size_t i : to_run) outcomes[i] = co_await task_runner_.run(tasks[i], p_.step);
    co_return outcomes;
  }
  Pulling work{tasks, to_run, outcomes, {0}, {0}, nullptr};
  if (all_under_global_lock(tasks, to_run))
    co_await run_while_stalled(work);
  else
    co_await run_on_pool(work);
  co_return outcomes;
}

bool Runner::all_under_global_lock(const std::vector<Task>& tasks, const std::vector<std::size_t>& to_run) const {
  for (std::size_t i : to_run)
    if (!g_.nodes[tasks[i].node]->runs_under_global_lock()) return false;
  return true;
}

// Up to worker_count tasks at once: pullers that take the next task until
// none is left, one on this thread (free while it waits, and already
// running) and the others on the pool.
asio::awaitable<void> Runner::run_on_pool(Pulling& work) {
  const std::size_t pullers = std::min(s_->worker_count, work.to_run.size());
  std::vector<std::function<asio::awaitable<bool>()>> makers;
  for (std::size_t k = 0; k < pullers; ++k) makers.push_back([&, this]() { return pull(work); });
  auto joined = co_await join_all<bool>(std::move(makers), s_->pool->executor(), 1);
  for (auto& j : joined)
    if (j.error) std::rethrow_exception(j.error);
}

// Tasks that all run under one lock take turns on one thread anyway: this
// thread runs them one after another, and a watcher on the pool brings in one
// more thread each time the step makes no progress for a while (the running
// task waits with the lock released: a sleep, I/O, a barrier), up to the
// worker count. A step of short calls wakes no other thread for its tasks.
asio::awaitable<void> Runner::run_while_stalled(Pulling& work) {
  work.watch = std::make_shared<StallWatch>(s_->pool->executor());
  const std::size_t helpers = std::min(s_->worker_count, work.to_run.size()) - 1;
  std::vector<std::function<asio::awaitable<bool>()>> makers;
  makers.push_back([&, this]() { return pull(work); });
  makers.push_back([&, this, helpers]() { return watch_for_stall(work, helpers); });
  auto joined = co_await join_all<bool>(std::move(makers), work.watch->strand, 1);
  for (auto& j : joined)
    if (j.error) std::rethrow_exception(j.error);
}

asio::awaitable<bool> Runner::watch_for_stall(Pulling& work, std::size_t helpers) {
  if (helpers == 0) co_return true;
  std::shared_ptr<StallWatch> watch = work.watch;
  std::uint64_t seen = work.beat.load();
  for (;;) {
    if (work.all_taken()) co_return true;
    asio::error_code ignored;
    watch->timer.expires_after(kStall);
    co_await watch->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (work.all_taken()) co_return true;
    const std::uint64_t now = work.beat.load();
    if (now == seen) break;
    seen = now;
  }
  // Stalled: a pool thread takes tasks too, and the next watcher looks on.
  std::vector<std::function<asio::awaitable<bool>()>> makers;
  makers.push_back([&, this, helpers]() { return watch_for_stall(work, helpers - 1); });
  makers.push_back([&, this]() { return pull_elsewhere(work); });
  auto joined = co_await join_all<bool>(std::move(makers), s_->pool->executor(), 1);
  for (auto& j : joined)
    if (j.error) std::rethrow_exception(j.error);
  co_return true;
}

// Spawned from a pool thread, a coroutine for the pool starts on that same
// thread at once; this one first goes through the pool's queue, so the
// watcher's strand is never held up by the tasks.
asio::awaitable<bool> Runner::pull_elsewhere(Pulling& work) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return co_await pull(work);
}

asio::awaitable<bool> Runner::pull(Pulling& work) {
  for (;;) {
    const std::size_t k = work.next.fetch_add(1);
    if (k >= work.to_run.size()) break;
    const std::size_t i = work.to_run[k];
    work.beat.fetch_add(1);
    std::exception_ptr error;
    try {
      work.outcomes[i] = co_await task_runner_.run(work.tasks[i], p_.step);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) work.outcomes[i].error = error;
    work.beat.fetch_add(1);
  }
  // Nothing is left to take: a watcher waiting for a stall has nothing to do.
  if (work.watch) work.watch->stop();
  co_return true;
}

// The first failure, in task order, fails the run.
void Runner::raise_first_failure(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes) {
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!outcomes[i].error) continue;
    const std::string& name = g_.name_of(tasks[i].node);
    std::string what = "node '" + name + "' failed";
    try {
      std::rethrow_exception(outcomes[i].error);
    } catch (const CancelledException&) {
      throw;
    } catch (const HookBoundaryBlocked&) {
      throw;
    } catch (const std::exception& ex) {
      what += ": ";
      what += ex.what();
    } catch (...) {
    }
    events_.emit(GraphEvent::Type::ERROR, name, [&] {
      return json{{"error", what}, {"attempts", outcomes[i].attempts}};
    });
    throw NodeExecutionError(name, outcomes[i].attempts, outcomes[i].error, what);
  }
}

void Runner::record_trace(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes) {
  for (std::size_t i = 0; i < tasks.size(); ++i)
    if (outcomes[i].result) trace_.push_back(g_.name_of(tasks[i].node));
}

std::optional<std::size_t> Runner::interrupt_of(const std::vector<TaskOutcome>& outcomes) {
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    if (outcomes[i].interrupt) return i;
  return std::nullopt;
}

// An interrupt pauses the whole step: nothing of it is committed. The finished
// tasks' writes are kept as pending writes of the interrupt's checkpoint, and
// resume re-runs only the tasks that did not finish.
RunResult Runner::pause_for(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes,
                            std::size_t which) {
  record_trace(tasks, outcomes);
  const NodeInterrupt& ni = *outcomes[which].interrupt;
  const std::string& name = g_.name_of(tasks[which].node);
  events_.emit(GraphEvent::Type::INTERRUPT, name, [&] { return json{{"reason", ni.reason}, {"value", ni.value}}; });
  --p_.step;  // the step did not commit
  checkpoint(
      CheckpointPhase::NodeInterrupt, tasks,
      json{{"interrupt", json{{"node", name}, {"reason", ni.reason}, {"value", ni.value}, {"origin", ni.origin}}}});
  if (s_->checkpoints && !last_checkpoint_.empty())
    for (std::size_t i = 0; i < tasks.size(); ++i)
      if (outcomes[i].result)
        s_->checkpoints->put_writes(
            p_.thread_id, last_checkpoint_,
            pending_write_of(tasks[i], i, g_.name_of(tasks[i].node), *outcomes[i].result, p_.step + 1));
  RunResult r = result();
  r.interrupted = true;
  r.interrupt_node = name;
  r.interrupt_value = ni.value;
  return r;
}

// Writes and command updates in task order, through the reducers.
void Runner::commit(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes) {
  record_trace(tasks, outcomes);
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const NodeResult& r = *outcomes[i].result;
    const std::string& name = g_.name_of(tasks[i].node);
    auto apply = [&](const ChannelWrite& w) {
      g_.apply_write(p_.state, w);
      events_.emit(GraphEvent::Type::CHANNEL_WRITE, name, [&] {
        return event_object("channel", w.channel, "value", w.value);
      });
    };
    for (const auto& w : r.writes) apply(w);
    if (r.command)
      for (const auto& w : r.command->updates) apply(w);
  }
  absorb_provider_outcomes();
  if (events_.wants_values())
    events_.deliver(GraphEvent{GraphEvent::Type::CHANNEL_WRITE, std::string(),
                               event_object("step", p_.step, "values", p_.state.values_json())});
}

std::vector<Task> Runner::route(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes) {
  for (std::size_t i = 0; i < tasks.size(); ++i)
    router_.after(tasks[i].node, *outcomes[i].result, p_.state, p_.barriers);
  return router_.take();
}

void Runner::checkpoint(CheckpointPhase phase, const std::vector<Task>& next, json metadata) {
  if (!s_->checkpoints) return;
  json m{{"step", p_.step}, {"run_id", p_.ctx.run_id}};
  for (auto& [k, v] : metadata.items()) m[k] = std::move(v);
  Checkpoint c = make_checkpoint(
      g_, CheckpointDraft{p_.thread_id, p_.state, p_.barriers, next,
                          last_checkpoint_.empty() ? p_.parent_id : last_checkpoint_,
                          trace_.empty() ? std::string() : trace_.back(), phase, p_.step, std::move(m)});
  std::string id = c.id;
  s_->checkpoints->save_owned(std::move(c));
  if (p_.ctx.hooks) unpublished_.emplace_back(id, phase);
  last_checkpoint_ = std::move(id);
}

RunResult Runner::finish(bool exhausted) {
  // A cancellation that arrived during the last step still ends the run as
  // cancelled: a cancelled run never reports completion.
  if (p_.ctx.cancel_token && p_.ctx.cancel_token->is_cancelled())
    throw CancelledException("tarvello: run cancelled \u2014 during the last step");
  if (!exhausted) checkpoint(CheckpointPhase::Completed, {});
  RunResult r = result();
  json bookkeeping = json::object();
  auto& b = static_cast<json::object_t::Container&>(bookkeeping.get_ref<json::object_t&>());
  b.reserve(4);
  b.emplace_back("max_steps_exhausted", exhausted);
  b.emplace_back("safe_point", false);
  b.emplace_back("step", p_.step);
  b.emplace_back("run_id", p_.ctx.run_id);
  static_cast<json::object_t::Container&>(r.output.get_ref<json::object_t&>())
      .emplace_back(kRunBookkeepingKey, std::move(bookkeeping));
  return r;
}

// --- helpers ---------------------------------------------------------------------

void Runner::check_cancelled(const char* where) const {
  if (p_.ctx.cancel_token && p_.ctx.cancel_token->is_cancelled())
    throw CancelledException(std::string("tarvello: run cancelled \u2014 ") + where);
  if (p_.ctx.deadline && std::chrono::steady_clock::now() >= *p_.ctx.deadline)
    throw CancelledException(std::string("tarvello: run deadline exceeded \u2014 ") + where);
}

// The outcomes nodes appended to the run's collector since the last commit
// become part of the state the next step reads.
void Runner::absorb_provider_outcomes() {
  if (!p_.ctx.provider_outcomes || p_.ctx.provider_outcomes->size() <= outcomes_absorbed_) return;
  auto all = p_.ctx.provider_outcomes->snapshot();
  for (std::size_t i = outcomes_absorbed_; i < all.size(); ++i) p_.state.add_provider_outcome(all[i]);
  outcomes_absorbed_ = std::max(outcomes_absorbed_, all.size());
}

// What every ending reports: the state, the trace, and what the run's
// provider calls produced.
RunResult Runner::result() {
  absorb_provider_outcomes();
  RunResult r;
  r.output = p_.state.serialize();
  r.checkpoint_id = last_checkpoint_;
  r.execution_trace = std::move(trace_);
  if (p_.ctx.usage) r.usage = p_.ctx.usage->snapshot();
  r.provider_outcomes = p_.state.provider_outcomes();
  if (g_.channels.count("messages")) {
    try {
      r.native_messages = p_.state.get_provider_messages("messages");
    } catch (const std::exception&) {
      // The channel holds no message list: there are no typed messages to give.
    }
  }
  return r;
}

// Runs work on a context of their own on this thread. The context is shared,
// so a pool thread that still holds a piece of a finished parallel step can
// drop it after the run has returned.
RunResult drive_run(GraphEngine::Impl& graph, std::shared_ptr<const Settings> settings, RunPlan plan) {
  LiveRun live(plan.ctx.cancel_token);
  ++graph.active_runs;
  struct Leave {
    GraphEngine::Impl& g;
    ~Leave() { --g.active_runs; }
  } leave{graph};
  auto runner = std::make_shared<Runner>(graph, std::move(settings), std::move(plan));
  auto io = std::make_shared<asio::io_context>(1);
  std::optional<RunResult> result;
  std::exception_ptr error;
  asio::co_spawn(
      *io, [](std::shared_ptr<Runner> r) -> asio::awaitable<RunResult> { co_return co_await r->execute(); }(runner),
      [&](std::exception_ptr e, RunResult r) {
        error = e;
        if (!e) result.emplace(std::move(r));
      });
  io->run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace tarvello::graph
