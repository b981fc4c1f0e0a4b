#include "engine/core/graph/detail/runner.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "engine/core/graph/detail/checkpointing.h"
#include "engine/core/graph/detail/live_runs.h"
#include "engine/core/graph/detail/step_buffers.h"
#include "engine/core/hooks/hook_runtime.h"
#include "engine/core/hooks/hook_errors.h"
#include "engine/core/base/usage_accumulator.h"

namespace tarvello::graph {
namespace {
// A stop of the program (Ctrl-C, an exit request) in a node, a tool or a hook.
bool stops_the_program(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const HookTargetStopped&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

Runner::Runner(GraphEngine::Impl& graph, std::shared_ptr<const Settings> settings, RunPlan& plan)
    : graph_(graph),
      settings_(std::move(settings)),
      plan_(plan),
      events_(std::move(plan_.on_event), plan_.ctx.stream_mode),  // the runner alone reads it
      task_runner_(graph_, *settings_, plan_.state, plan_.ctx, events_),
      parallel_(graph_, *settings_, task_runner_),
      router_(graph_) {
  std::vector<Task> routed;
  borrow_step_buffers({tasks_, routed, outcomes_, trace_});
  router_.lend(std::move(routed));
  task_runner_.use_task_contexts(&task_contexts_);
}

// The router's last step is the plan's.
Runner::~Runner() {
  keep_step_buffers({tasks_, plan_.tasks, outcomes_, trace_});
  keep_first_step_buffer(router_.give_back());
}

Runner::Wait Runner::advance() {
  for (;;) {
    switch (stage_) {
      case Stage::Start:
        stage_ = Stage::Begin;
        if (announces()) return Wait::RunStarted;
        [[fallthrough]];
      case Stage::Begin:
        begin_run();
        stage_ = Stage::Step;
        if (!unpublished_.empty()) return Wait::Checkpoints;
        [[fallthrough]];
      case Stage::Step:
        if (plan_.tasks.empty()) {
          finish(/*exhausted=*/false);
          return end("completed");
        }
        if (!begin_step()) {
          finish(/*exhausted=*/true);
          return end("max_steps_exhausted");
        }
        take_tasks(tasks_);
        if (!inline_step(tasks_)) {
          stage_ = Stage::StepEnd;
          return Wait::WholeStep;
        }
        // One task, or one worker: in order, on this thread, with no
        // coroutine of its own for the step.
        fresh_outcomes(outcomes_, tasks_.size());
        next_task_ = 0;
        stage_ = Stage::InlineTasks;
        [[fallthrough]];
      case Stage::InlineTasks:
        // A fan-out's Send tasks go through the coroutine one at a time: made
        // here, a one-worker fan-out would skip the await that the same step
        // on several workers makes (ParallelStep), and more workers must never
        // cost Python nodes more than one.
        for (; next_task_ < tasks_.size(); ++next_task_)
          if (tasks_[next_task_].send_input ||
              !task_runner_.run_now(tasks_[next_task_], plan_.step, outcomes_[next_task_], waiting_failure_))
            return Wait::OneTask;
        stage_ = Stage::StepEnd;
        [[fallthrough]];
      case Stage::StepEnd:
        raise_first_failure(tasks_, outcomes_);
        if (auto paused = interrupt_of(outcomes_)) {
          pause_for(tasks_, outcomes_, *paused);
          return end("interrupted");
        }
        if (!commit_plainly()) {
          commit(tasks_, outcomes_);
          route(tasks_, outcomes_);
        }
        if (settings_->checkpoints) checkpoint(CheckpointPhase::After, plan_.tasks);
        stage_ = Stage::Step;
        if (!unpublished_.empty()) return Wait::Checkpoints;
        break;
      case Stage::Done: return Wait::Ended;
    }
  }
}

Runner::Wait Runner::end(const char* status) {
  ended_status_ = status;
  stage_ = Stage::Done;
  // Without hooks there is nothing to publish through.
  return announces() || !unpublished_.empty() ? Wait::Terminal : Wait::Ended;
}

void Runner::await_store_calls(const RunAwaiter* awaiter) noexcept { store_awaiter_ = awaiter; }

bool Runner::store_call(std::function<bool()> call) {
  // Past its first await a run saves on the thread that drives it; one
  // driven in slices for a caller that must stay responsive still hands its
  // saves to that caller's awaiter, which lives as long as the slices.
  const bool awaiter_here = !handed_over_ || driving_for_responsive_caller();
  if (!awaiter_here || in_store_call_ || !store_awaiter_ || !settings_->checkpoints ||
      !settings_->checkpoints->waits_outside_process())
    return call();
  // The awaiter makes the call in place, once it has given up what the
  // store's wait must not keep; the call is over when it returns.
  in_store_call_ = true;
  try {
    (*store_awaiter_)(
        [this, &call] {
          store_call_result_ = call();
          return RunResult();
        },
        AwaitKind::StoreCall);
  } catch (...) {
    in_store_call_ = false;
    throw;
  }
  in_store_call_ = false;
  return store_call_result_;
}

bool Runner::save_unless_cancelled(const std::function<std::string()>& what, const std::function<void()>& save) {
  try {
    return store_call([this, &save] { return plan_.ctx.cancel_token->run_unless_cancelled(save); });
  } catch (...) {
    // A save stopped by the run's cancellation (its statement cancelled, its
    // transaction rolled back) or by Ctrl-C is the run's cancellation.
    if (is_cancelled(plan_.ctx.cancel_token) || wait_interrupted()) throw run_cancelled(what());
    throw;
  }
}

asio::awaitable<RunResult> Runner::execute(Wait wait) {
  std::exception_ptr failure;
  handed_over_ = true;  // whatever the run saves from here on, it saves on this thread
  try {
    // (No co_await inside a switch or a conditional expression: GCC 12 gets
    // some of those wrong.)
    for (;; wait = advance()) {
      if (wait == Wait::Ended) co_return take_result();
      if (wait == Wait::Terminal) co_return co_await publish(take_result(), std::string(ended_status_));
      if (wait == Wait::RunStarted) {
        co_await fire(HookPhase::MessageAdmitted, std::string("run_started"), event_data({}));
      } else if (wait == Wait::Checkpoints) {
        co_await publish_checkpoints();
      } else if (wait == Wait::WholeStep) {
        co_await run_tasks(tasks_, outcomes_);
      } else {
        std::exception_ptr failed = std::move(waiting_failure_);
        waiting_failure_ = nullptr;
        if (driving_for_responsive_caller() && !graph_.nodes[tasks_[next_task_].node]->runs_under_global_lock())
          co_await leave_responsive_thread();
        outcomes_[next_task_] = co_await task_runner_.run(tasks_[next_task_], plan_.step, std::move(failed));
        ++next_task_;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A stop of the program (Ctrl-C) on the thread that drives the run for a
  // caller that must stay responsive reaches that caller at once: the
  // failure phases fire on the rest of the run, wherever it winds up.
  if (driving_for_responsive_caller() && stops_the_program(failure)) {
    note_failure_on_driving_thread(failure);
    co_await leave_responsive_thread();
  }
  co_await run_ended(failure);
  std::rethrow_exception(failure);
}

// --- hook phases -----------------------------------------------------------------

// The data of a run's hook event: the thread and step, then the given pairs.
json Runner::event_data(std::vector<json> pairs) const {
  json data{{"thread_id", plan_.ctx.thread_id}, {"step", plan_.step}};
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) data[pairs[i].get<std::string>()] = std::move(pairs[i + 1]);
  return data;
}

asio::awaitable<void> Runner::fire(HookPhase phase, std::string type, json data) {
  if (!announces()) co_return;
  data["graph"] = graph_.graph.name;
  ToolExecutionContext context{plan_.ctx.cancel_token};
  RuntimeEvent event{std::move(type), plan_.ctx.thread_id, plan_.ctx.run_id, std::move(data)};
  co_await plan_.ctx.hooks->fire(phase, std::move(event), std::move(context));
}

asio::awaitable<void> Runner::publish_checkpoints() {
  auto saved = std::move(unpublished_);
  unpublished_.clear();
  for (auto& [id, phase] : saved) {
    json data = event_data({"checkpoint_id", id, "phase", static_cast<int>(phase)});
    co_await fire(HookPhase::CheckpointPublished, std::string("checkpoint_published"), std::move(data));
  }
}

// Every result a run hands back passes the terminal phase first: a hook that
// closes it keeps the result from being published.
asio::awaitable<RunResult> Runner::publish(RunResult result, std::string status) {
  co_await publish_checkpoints();
  if (!announces()) co_return result;
  json data = event_data({"status", status, "checkpoint_id", result.checkpoint_id});
  co_await fire(HookPhase::BeforeTerminalPublication, std::string("before_terminal_publication"), std::move(data));
  co_return result;
}

// The failure phases only report: the run's own error is what the caller gets,
// whatever a hook of these phases does.
asio::awaitable<void> Runner::run_ended(std::exception_ptr failure) {
  if (!announces()) co_return;
  HookPhase phase = HookPhase::RunFailed;
  std::string type = "run_failed";
  std::string what = "unknown error";
  try {
    std::rethrow_exception(failure);
  } catch (const CancelledException& e) {
    phase = HookPhase::RunCancelled;
    type = "run_cancelled";
    what = e.what();
  } catch (const HookTargetStopped&) {
    // Ctrl-C (or an exit request) stopped the program in a node, a tool or a
    // hook: the run was cancelled, as by its token.
    phase = HookPhase::RunCancelled;
    type = "run_cancelled";
    what = run_cancelled("stopped by its host (Ctrl-C, an exit request) at step " + std::to_string(plan_.step)).what();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  json data = event_data({"error", what});
  // A hook failure never replaces the run's own error, but a hook target that
  // stops the program (Ctrl-C, sys.exit) stops it here as in every phase.
  std::exception_ptr stopped;
  try {
    co_await fire(phase, std::move(type), std::move(data));
  } catch (const HookTargetStopped&) {
    stopped = std::current_exception();
  } catch (...) {
  }
  if (stopped) std::rethrow_exception(stopped);
}

// --- phases --------------------------------------------------------------------

void Runner::begin_run() {
  trace_.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::max(plan_.max_steps, 1)), 64));
  if (plan_.save_before && settings_->checkpoints)
    checkpoint(CheckpointPhase::Before, plan_.tasks,
               !plan_.before_metadata || plan_.before_metadata->is_null() ? json{{"source", "input"}}
                                                                          : std::move(*plan_.before_metadata));
  if (!plan_.pending_writes_of.empty() && settings_->checkpoints)
    store_call([this] {
      for (auto& w : settings_->checkpoints->get_writes(plan_.ctx.thread_id, plan_.pending_writes_of))
        paused_writes_.emplace(w.task_id, std::move(w));
      return true;
    });
  for (auto& w : plan_.finished) paused_writes_.emplace(w.task_id, std::move(w));
  plan_.finished.clear();
}

void Runner::prepare_tasks(std::vector<Task>& tasks) {
  // Task ids name a task across an interrupt and its resume: events, and a
  // resume's finished writes, need them from the start of the step; a pause
  // names its tasks when it comes (name_tasks), so that a step that never
  // pauses builds none.
  if (events_.streaming() || !paused_writes_.empty()) name_tasks(tasks, plan_.step);
  // Only the resumed step's tasks see contexts of their own.
  if (!task_contexts_.empty()) task_contexts_.clear();
  if (plan_.resume.pending) answer_tasks(tasks);
}

// The answer goes to the task that asked the question the caller saw, and to
// no other: a task that asked a question of its own asks it again. Subgraph
// tasks continue the runs they paused.
void Runner::answer_tasks(std::vector<Task>& tasks) {
  ResumeAnswer& a = plan_.resume;
  a.pending = false;
  name_tasks(tasks, plan_.step);
  bool answered = false;
  for (const Task& t : tasks) {
    if (paused_writes_.count(t.id)) continue;  // finished before the pause
    const bool asked = a.value && !answered && (a.task.empty() ? graph_.name_of(t.node) == a.node : t.id == a.task);
    const json* paused = nullptr;
    if (a.paused_runs && a.paused_runs->is_object())
      if (auto it = a.paused_runs->find(t.id); it != a.paused_runs->end()) paused = &*it;
    if (!asked && !paused) continue;
    RunContext& ctx = task_contexts_.emplace(t.id, plan_.ctx).first->second;
    if (asked) {
      ctx.resume_value = std::move(a.value);
      answered = true;
    }
    if (paused) ctx.paused_run = *paused;
  }
  a.paused_runs.reset();
}

// "step:index:node", written straight into the id (a streamed run names
// every task of every step).
void Runner::name_tasks(std::vector<Task>& tasks, std::int64_t step) const {
  char digits[48];
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!tasks[i].id.empty()) continue;
    const std::string& node = graph_.name_of(tasks[i].node);
    char* end = std::to_chars(digits, digits + 20, step).ptr;
    *end++ = ':';
    end = std::to_chars(end, end + 20, i).ptr;
    *end++ = ':';
    std::string& id = tasks[i].id;
    id.reserve(static_cast<std::size_t>(end - digits) + node.size());
    id.assign(digits, end);
    id.append(node);
  }
}

bool Runner::inline_step(const std::vector<Task>& tasks) const {
  if (!paused_writes_.empty()) return false;
  return tasks.size() <= 1 || settings_->worker_count <= 1 || !settings_->pool || !settings_->pool->ready();
}

asio::awaitable<void> Runner::run_tasks(const std::vector<Task>& tasks, std::vector<TaskOutcome>& outcomes) {
  fresh_outcomes(outcomes, tasks.size());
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
  if (driving_for_responsive_caller()) {
    bool python_only = true;
    for (std::size_t i : to_run) python_only = python_only && graph_.nodes[tasks[i].node]->runs_under_global_lock();
    if (!python_only) co_await leave_responsive_thread();
  }
  const bool parallel = to_run.size() > 1 && settings_->worker_count > 1 && settings_->pool && settings_->pool->ready();
  if (!parallel) {
    // A lone task, or one worker: inline, in order, on this executor.
    for (std::size_t i : to_run) outcomes[i] = co_await task_runner_.run(tasks[i], plan_.step);
    co_return;
  }
  Pulling work{tasks, to_run, outcomes, plan_.step};
  co_await parallel_.run(work);
}

namespace {
bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancelledException&) {
    return true;
  } catch (...) {
    return false;
  }
}
}  // namespace

// The first failure, in task order, fails the run; but a cancellation is
// what some failure (a stop: Ctrl-C, sys.exit) caused in the tasks beside it
// as often as not, so any other failure of the step wins over it.
void Runner::raise_failure(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes) {
  std::optional<std::size_t> first;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!outcomes[i].error) continue;
    if (!first) first = i;
    if (!is_cancellation(outcomes[i].error)) {
      first = i;
      break;
    }
  }
  if (!first) return;
  {
    const std::size_t i = *first;
    const std::string& name = graph_.name_of(tasks[i].node);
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

std::optional<std::size_t> Runner::interrupt_of(const std::vector<TaskOutcome>& outcomes) {
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    if (outcomes[i].interrupt) return i;
  return std::nullopt;
}

// An interrupt pauses the whole step: nothing of it is committed. The finished
// tasks' writes are kept as pending writes of the interrupt's checkpoint, and
// resume re-runs only the tasks that did not finish.
void Runner::pause_for(std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes, std::size_t which) {
  // The pause's checkpoint and pending writes name the step's tasks.
  if (settings_->checkpoints || plan_.nested) name_tasks(tasks, plan_.step);
  record_trace(tasks, outcomes);
  const NodeInterrupt& ni = *outcomes[which].interrupt;
  const std::string& name = graph_.name_of(tasks[which].node);
  events_.emit(GraphEvent::Type::INTERRUPT, name, [&] { return json{{"reason", ni.reason}, {"value", ni.value}}; });
  --plan_.step;  // the step did not commit
  // The question the caller sees is this task's: a resume answers it alone.
  json metadata{{"interrupt", json{{"node", name},
                                   {"reason", ni.reason},
                                   {"value", ni.value},
                                   {"origin", ni.origin},
                                   {"task", tasks[which].id}}},
                {"max_steps", plan_.max_steps}};
  // Subgraph tasks paused with runs of their own, which their resume continues.
  json paused_runs = json::object();
  for (std::size_t i = 0; i < tasks.size(); ++i)
    if (outcomes[i].interrupt && !outcomes[i].interrupt->paused_run.is_null())
      paused_runs[tasks[i].id] = outcomes[i].interrupt->paused_run;
  if (!paused_runs.empty()) metadata["paused_runs"] = std::move(paused_runs);
  if (plan_.nested) {
    // No store: the node that runs this graph keeps the pause.
    std::vector<PendingWrite> finished;
    for (std::size_t i = 0; i < tasks.size(); ++i)
      if (outcomes[i].result)
        finished.push_back(
            pending_write_of(tasks[i], i, graph_.name_of(tasks[i].node), *outcomes[i].result, plan_.step + 1));
    static const std::string kNoParent;
    Checkpoint paused =
        make_checkpoint(graph_, CheckpointDraft{plan_.ctx.thread_id, plan_.state, plan_.barriers, tasks, kNoParent,
                                                name, CheckpointPhase::NodeInterrupt, plan_.step, std::move(metadata)});
    plan_.nested->paused = pause_record(paused, finished, plan_.nested->written);
  } else {
    // The pause and its finished writes are saved together, or not at all.
    static constexpr const char* kDropped = "before its pause was saved; the step is dropped";
    const bool saved = save_unless_cancelled(
        [] { return std::string(kDropped); },
        [&] {
          checkpoint(CheckpointPhase::NodeInterrupt, tasks, std::move(metadata));
          if (settings_->checkpoints && !last_checkpoint_.empty())
            for (std::size_t i = 0; i < tasks.size(); ++i)
              if (outcomes[i].result)
                plan_.hold.put_writes(
                    *settings_->checkpoints, plan_.ctx.thread_id, last_checkpoint_,
                    pending_write_of(tasks[i], i, graph_.name_of(tasks[i].node), *outcomes[i].result, plan_.step + 1));
        });
    if (!saved) throw run_cancelled(kDropped);
  }
  ending_.interrupted = true;
  ending_.interrupt_node = name;
  ending_.interrupt_value = ni.value;
}

namespace {

// A channel without a reducer keeps one value: when several tasks of one step
// write it through the reducer, every write but the last in task order would
// be lost without a word. Such a step fails before any of it is committed.
// Writes with OVERWRITE say that the last one is meant to win.
void refuse_lost_writes(const GraphEngine::Impl& g, const std::vector<Task>& tasks,
                        const std::vector<TaskOutcome>& outcomes) {
  if (tasks.size() < 2) return;
  auto reduced_plainly = [&g](const ChannelWrite& w) {
    if (w.mode != ChannelWrite::Mode::REDUCE) return false;
    const std::size_t at = g.channel_slot(w.channel);
    return at == GraphEngine::Impl::kNoChannel || g.channel_rules[at].reducer == GraphEngine::Impl::Reducer::Overwrite;
  };
  auto each_write = [&outcomes](std::size_t i, auto&& fn) {
    const NodeResult& r = *outcomes[i].result;
    for (const auto& w : r.writes) fn(w);
    if (r.command)
      for (const auto& w : r.command->updates) fn(w);
  };
  std::vector<std::pair<const std::string*, std::size_t>> first_writer;  // channel, task
  const std::string* lost = nullptr;
  for (std::size_t i = 0; i < tasks.size() && !lost; ++i)
    each_write(i, [&](const ChannelWrite& w) {
      if (lost || !reduced_plainly(w)) return;
      for (const auto& [channel, task] : first_writer)
        if (*channel == w.channel) {
          if (task != i) lost = &w.channel;
          return;
        }
      first_writer.emplace_back(&w.channel, i);
    });
  if (!lost) return;
  // The writing nodes, in task order, each once with its count of tasks.
  std::vector<std::pair<std::string, std::size_t>> writers;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    bool writes = false;
    each_write(i, [&](const ChannelWrite& w) { writes = writes || (reduced_plainly(w) && w.channel == *lost); });
    if (!writes) continue;
    const std::string& name = g.name_of(tasks[i].node);
    auto it = std::find_if(writers.begin(), writers.end(), [&](const auto& n) { return n.first == name; });
    if (it == writers.end())
      writers.emplace_back(name, 1);
    else
      ++it->second;
  }
  std::string names;
  for (const auto& [name, count] : writers) {
    if (!names.empty()) names += ", ";
    names += "'" + name + "'";
    if (count > 1) names += " (" + std::to_string(count) + " tasks)";
  }
  throw std::runtime_error("channel '" + *lost + "' has no reducer, but several tasks of one step wrote it: " + names +
                           ". Only one of their values could be kept; declare a reducer for the channel (for "
                           "example \"append\", or one registered with ReducerRegistry.register_reducer), or write "
                           "with ChannelWrite.OVERWRITE if the last write in task order is meant to win");
}

}  // namespace

// Writes and command updates in task order, through the reducers.
// Nothing reads a step's writes once they are committed, so a run that does
// not stream moves their values into the state instead of copying them.
void Runner::commit(const std::vector<Task>& tasks, std::vector<TaskOutcome>& outcomes) {
  refuse_lost_writes(graph_, tasks, outcomes);
  record_trace(tasks, outcomes);
  const bool streaming = events_.streaming();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    NodeResult& r = *outcomes[i].result;
    const std::string& name = graph_.name_of(tasks[i].node);
    auto apply = [&](ChannelWrite& w) {
      if (plan_.nested) plan_.nested->written.push_back(w);
      if (!streaming) return graph_.apply_write(plan_.state, std::move(w));
      graph_.apply_write(plan_.state, std::as_const(w));
      // The state holds its own copy now: the event takes the write's value.
      events_.emit(GraphEvent::Type::CHANNEL_WRITE, name,
                   [&] { return EventData::write(w.channel, std::move(w.value)); });
    };
    for (auto& w : r.writes) apply(w);
    if (r.command)
      for (auto& w : r.command->updates) apply(w);
  }
  absorb_extension();
  if (events_.wants_values())
    events_.deliver(GraphEvent::Type::CHANNEL_WRITE, std::string(),
                    [&] { return EventData::values(plan_.step, plan_.state.snapshot()); });
}

bool Runner::commit_plainly() {
  if (tasks_.size() != 1 || events_.streaming() || plan_.nested || plan_.ctx.extension || plan_.ctx.task_tally)
    return false;
  NodeResult& r = *outcomes_[0].result;
  if (r.command || !r.sends.empty()) return false;
  const std::size_t node = tasks_[0].node;
  trace_.push_back(node);
  for (auto& w : r.writes) graph_.apply_write(plan_.state, std::move(w));
  router_.after(node, plan_.state, plan_.barriers);
  router_.take_into(plan_.tasks);
  return true;
}

void Runner::route(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes) {
  for (std::size_t i = 0; i < tasks.size(); ++i)
    router_.after(tasks[i].node, *outcomes[i].result, plan_.state, plan_.barriers);
  router_.take_into(plan_.tasks);
}

void Runner::checkpoint(CheckpointPhase phase, const std::vector<Task>& next, json metadata) {
  if (!settings_->checkpoints) return;
  // Every checkpoint of the run shares one copy of its id.
  if (!run_id_ || *run_id_ != plan_.ctx.run_id) run_id_ = std::make_shared<const std::string>(plan_.ctx.run_id);
  static const std::string kNoNode;
  // Made with the run's first checkpoint: a run without a store never pays for it.
  Checkpoint& c = checkpoint_ ? *checkpoint_ : checkpoint_.emplace();
  make_checkpoint(graph_,
                  CheckpointDraft{plan_.ctx.thread_id, plan_.state, plan_.barriers, next,
                                  last_checkpoint_.empty() ? plan_.parent_id : last_checkpoint_,
                                  trace_.empty() ? kNoNode : graph_.name_of(trace_.back()), phase, plan_.step,
                                  std::move(metadata), run_id_},
                  c);
  // The id is copied into a buffer kept from the checkpoint before.
  next_checkpoint_.assign(c.id);
  claim_lost_ = false;
  // Nothing is saved once the run's caller may have been told it ended: the
  // step in progress is dropped, as the step of a cancelled run is. A save
  // under way when that happens is stopped and rolled back (or has
  // committed) before the caller gets control (ThreadLease::interrupt).
  const auto save = [this] {
    Claim& claim = plan_.claim;
    CheckpointStore& store = *settings_->checkpoints;
    if (claim.pause && claim.saved_as.empty()) {
      claim_lost_ = !plan_.hold.save_if_latest(store, *checkpoint_, claim.pause->id);
      if (!claim_lost_) claim.saved_as = next_checkpoint_;
    } else {
      plan_.hold.save_owned(store, std::move(*checkpoint_));
      claim.settled = !claim.saved_as.empty();
    }
  };
  // Its text is made only for a save that was dropped.
  const auto dropped = [this] {
    return "before step " + std::to_string(plan_.step) + " was saved; its work is dropped";
  };
  if (!save_unless_cancelled(dropped, save)) throw run_cancelled(dropped());
  if (claim_lost_) throw ClaimLost("the thread's latest checkpoint is no longer '" + plan_.claim.pause->id + "'");
  if (plan_.ctx.hooks) unpublished_.emplace_back(next_checkpoint_, phase);
  last_checkpoint_.swap(next_checkpoint_);
}

void Runner::finish(bool exhausted) {
  // A cancellation that arrived during the last step still ends the run as
  // cancelled: a cancelled run never reports completion.
  if (is_cancelled(plan_.ctx.cancel_token)) throw run_cancelled("during the last step");
  if (!exhausted && settings_->checkpoints) checkpoint(CheckpointPhase::Completed, {});
  RunResult::Bookkeeping noted;
  noted.max_steps_exhausted = exhausted;
  noted.step = plan_.step;
  // Hooks still name the run once it has ended; otherwise nothing reads its id again.
  noted.run_id = plan_.ctx.hooks ? plan_.ctx.run_id : std::move(plan_.ctx.run_id);
  ending_.noted.emplace(std::move(noted));
}

// --- helpers ---------------------------------------------------------------------

void Runner::check_cancelled_or_late(const char* where) const {
  if (is_cancelled(plan_.ctx.cancel_token)) throw run_cancelled(where);
  if (plan_.ctx.deadline && std::chrono::steady_clock::now() >= *plan_.ctx.deadline)
    throw CancelledException(std::string("tarvello: run deadline exceeded \u2014 ") + where);
}

void Runner::absorb_extension() {
  if (plan_.ctx.extension) plan_.ctx.extension->absorb(plan_.state);
}

// What every ending reports: the state, the trace, and what the run's
// provider calls produced. Made where the caller's result is (its one
// return), never moved there.
RunResult Runner::take_result() {
  absorb_extension();
  RunResult r;
  if (!last_checkpoint_.empty()) r.checkpoint_id = last_checkpoint_;  // none without a store
  r.execution_trace.reserve(trace_.size());
  for (std::size_t node : trace_) r.execution_trace.push_back(graph_.name_of(node));
  trace_.clear();
  if (plan_.ctx.usage && plan_.ctx.usage->has_report()) r.usage = plan_.ctx.usage->snapshot();
  r.provider_outcomes = plan_.state.take_provider_outcomes();
  static const std::string kMessages(kMessagesChannel);
  if (graph_.channel_slot(kMessages) != GraphEngine::Impl::kNoChannel) {
    try {
      r.native_messages = plan_.state.get_provider_messages(kMessagesChannel);
    } catch (const std::exception&) {
      // The channel holds no message list: there are no typed messages to give.
    }
  }
  // Nothing reads the state once the run has ended: the result takes it,
  // its values shared with the checkpoints.
  r.set_output(std::move(plan_.state));
  // Only a pause sets them (most runs move nothing here).
  if (ending_.interrupted) {
    r.interrupted = true;
    r.interrupt_node = std::move(ending_.interrupt_node);
    if (ending_.interrupt_value) r.interrupt_value = std::move(*ending_.interrupt_value);
  }
  if (ending_.noted) r.set_bookkeeping(std::move(*ending_.noted));
  return r;
}

}  // namespace tarvello::graph
