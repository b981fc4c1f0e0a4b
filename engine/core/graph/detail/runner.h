#pragma once
// The super-step loop of one run, as a list of named phases. The seams for
// what plugs into a run (tool gate, hooks, the run's extension) are the phases:
// begin_step, run_tasks, commit, route and checkpoint.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/core/graph/detail/engine_impl.h"
#include "engine/core/graph/detail/parallel_step.h"
#include "engine/core/graph/pending_write.h"
#include "engine/core/graph/detail/router.h"
#include "engine/core/graph/run_context.h"
#include "engine/core/graph/detail/run_events.h"
#include "engine/core/graph/detail/tasks.h"
#include "engine/core/graph/detail/thread_holds.h"
#include "engine/core/hooks/hook_definition.h"

namespace tarvello::graph {

// A run inside a node of another run (a subgraph node's). It keeps no
// checkpoints of its own: what it committed and where it paused go to its
// node, whose run keeps them.
struct NestedRun {
  // In: the pause to continue (NodeInterrupt::paused_run), null for a fresh
  // run. Out: where the run paused; null when it did not.
  json paused;
  // In: the answer to the paused question, given only when the node's task
  // is the one that was answered.
  std::optional<json> answer;
  // In: the channels of config.input the outer run changed since the pause
  // (a correction made while it waited), which the continued run takes.
  std::vector<std::string> changed;
  // Out: every write its steps committed, in order; a continued run's
  // earlier writes come first.
  std::vector<ChannelWrite> written;
};

// The answer of a resume and the one it is for: the task that asked the
// question the caller saw. Every other task of the resumed step runs again
// as if nobody had answered, so it asks its own question again.
struct ResumeAnswer {
  std::optional<json> value;  // none: a paused run continued with no answer for it
  std::string task;           // the asking task's id; empty when the pause names none
  std::string node;           // the asking node, for a pause that names no task
  // By task id: the pauses of the step's subgraph tasks. Optional, as the
  // other rarely set members: a run that has none destroys no JSON value.
  std::optional<json> paused_runs;
  bool pending = false;  // the resumed step has not started yet
};

// A run's claim on the pause it answers, before any node runs. Made where the
// run starts; consumed by the run's first save (a Before checkpoint whose
// metadata is claim_metadata(pause), carrying the question), which succeeds
// only while the pause is still the thread's latest checkpoint; settled by
// the run's next save, after which the answer has left its mark and the pause
// is never given back.
struct Claim {
  const Checkpoint* pause = nullptr;  // outlives the run; null: the run claims nothing
  std::string saved_as;               // the claim's checkpoint, once saved
  bool settled = false;
};

// Where a run starts: fresh, from a checkpoint, or after an interrupt.
// The run's thread and stream mode are its context's (ctx.thread_id,
// ctx.stream_mode), the one place nodes and the runner both read them from.
struct RunPlan {
  GraphState state;
  BarrierState barriers;
  std::vector<Task> tasks;
  std::int64_t step = 0;
  std::string parent_id;          // the checkpoint this run continues from
  std::string pending_writes_of;  // where an interrupted step's finished writes are kept
  std::int32_t max_steps = 50;
  RunContext ctx;
  EventFn on_event;
  bool save_before = false;  // a Before checkpoint once the input is applied
  ResumeAnswer resume;       // of a resumed pause
  // The finished tasks' writes of the paused step, when no store keeps them
  // (a nested run's pause).
  std::vector<PendingWrite> finished;
  NestedRun* nested = nullptr;          // set for a run inside a node
  std::optional<json> before_metadata;  // that checkpoint's metadata; none or null for {"source": "input"}
  Claim claim;                          // of a run that answers a pause
  // The run's hold on its thread, taken where the run starts, before it
  // reads the thread; the run keeps it until it has really stopped.
  ThreadHold hold;
};

// The run's first save found another checkpoint latest on its thread: another
// run or resume claimed it first. Nothing of the run has happened.
struct ClaimLost : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Runner {
 public:
  // The run works on plan in place: it must outlive the runner.
  Runner(GraphEngine::Impl& graph, std::shared_ptr<const Settings> settings, RunPlan& plan);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // A run is one resumable function, advance(), and one coroutine, execute(),
  // that picks it up only to await. The common run (no hooks, inline steps of
  // nodes with a plain call) never makes the coroutine or its context.
  //
  // Never both at once: drive_run calls advance() first, on the calling
  // thread, and only when it returns a Wait other than Ended spawns
  // execute(wait) on a context it runs on that same thread (or that the
  // caller's awaiter runs, on a thread of its choice: see AwaitElsewhere).
  // execute awaits what the Wait names, then calls advance() again, until the
  // run has ended. Neither holds an embedding's interpreter lock (the GIL):
  // the embedding releases it before it drives a run, and whatever calls into
  // the interpreter (a node, a hook, a store, the event callback) takes it for
  // its own call and gives it back.
  //
  // advance() alone sets stage_: where it goes on from. What it leaves for
  // execute is in the members the Wait names below; execute only awaits and
  // moves next_task_ on. The pool threads of a parallel step write only their
  // tasks' outcomes, and the step's coroutine resumes on the run's thread once
  // every one of them has finished (ParallelStep), so advance() reads them
  // after the threads are done with them.
  //
  // A run with hooks always goes through execute (its first Wait is
  // RunStarted), so its failure phases fire from there; a run without hooks may
  // fail straight out of the first advance(), with nothing to report to.
  enum class Wait : std::uint8_t {
    Ended,        // nothing: the run has ended and take_result() makes its result
    RunStarted,   // the run_started hooks
    Checkpoints,  // the hooks of the checkpoints in unpublished_, saved since the last look
    OneTask,      // the inline step's task at next_task_, through TaskRunner::run: a node without a
                  // plain call, a retry (the first attempt's failure in waiting_failure_), a cached
                  // node, a Send
    WholeStep,    // every task of the step in tasks_ at once (parallel, or resuming an interrupted
                  // step), outcomes into outcomes_
    Terminal,     // the terminal hooks before the ended run's result (take_result()) is handed back
  };
  // Takes the run as far as it goes with plain calls: the super-step loop
  // itself. A run whose steps all run now ends here (Wait::Ended); otherwise
  // execute(wait) awaits what it names and goes on from there.
  Wait advance();
  asio::awaitable<RunResult> execute(Wait wait);
  // The ended run's result; once.
  RunResult take_result();
  // A store that waits outside the process (a database) is called in place,
  // on the thread that drives the run: while the run is still on its
  // caller's thread, each call to it goes through awaiter (see
  // AwaitElsewhere, AwaitKind::StoreCall), which makes it there once it has
  // given up what the wait must not keep, so which thread runs a user's
  // nodes does not depend on the store. Without an awaiter (or once
  // execute() drives the run) the store is simply called.
  void await_store_calls(const RunAwaiter* awaiter) noexcept;

 private:
  // Where advance() goes on from.
  enum class Stage : std::uint8_t {
    Start,        // nothing done yet; the run_started hooks come first
    Begin,        // the run begins: its Before checkpoint, an interrupted step's finished writes
    Step,         // a step begins, unless the run is done or out of steps
    InlineTasks,  // an inline step's tasks, one after another from next_task_ on
    StepEnd,      // every outcome of the step is in: fail, pause, or commit, route and checkpoint
    Done,         // ended: ending_ and the state make the result
  };
  // The run has ended as ending_ says.
  Wait end(const char* status);
  void begin_run();
  // False once the step limit stops the run.
  bool begin_step() {
    check_cancelled("before the next step");
    if (steps_ >= plan_.max_steps || (plan_.ctx.task_tally && plan_.ctx.task_tally->spent())) return false;
    ++steps_;
    ++plan_.step;
    plan_.ctx.step = static_cast<std::int32_t>(plan_.step);
    return true;
  }
  // The step's tasks from the plan: the buffer of the step before goes back
  // to the router to fill.
  void take_tasks(std::vector<Task>& tasks) {
    tasks.swap(plan_.tasks);
    plan_.tasks.clear();
    if (events_.streaming() || !paused_writes_.empty() || !task_contexts_.empty() || plan_.resume.pending)
      prepare_tasks(tasks);
  }
  // What a streamed step, or a resumed one, does to its tasks first.
  void prepare_tasks(std::vector<Task>& tasks);
  // The contexts of a resumed step's tasks that an answer or a paused run is for.
  void answer_tasks(std::vector<Task>& tasks);
  // Gives the tasks without an id theirs: step, position and node.
  void name_tasks(std::vector<Task>& tasks, std::int64_t step) const;
  bool inline_step(const std::vector<Task>& tasks) const;
  asio::awaitable<void> run_tasks(const std::vector<Task>& tasks, std::vector<TaskOutcome>& outcomes);
  // Throws the failure of the step's first failed task; most steps have none.
  void raise_first_failure(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes) {
    for (std::size_t i = 0; i < tasks.size(); ++i)
      if (outcomes[i].error) return raise_failure(tasks, outcomes);
  }
  void raise_failure(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes);
  static std::optional<std::size_t> interrupt_of(const std::vector<TaskOutcome>& outcomes);
  void pause_for(std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes, std::size_t which);
  void commit(const std::vector<Task>& tasks, std::vector<TaskOutcome>& outcomes);
  void route(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes);
  // commit and route for a step of one task whose writes only the state sees
  // (a run that does not stream, outside any node, with nothing to tally or
  // absorb) and whose node its edges follow: the same, without the loops and
  // checks that a step of several tasks or a streaming run needs. False,
  // having done nothing, for any other step.
  bool commit_plainly();
  void checkpoint(CheckpointPhase phase, const std::vector<Task>& next, json metadata = nullptr);
  void finish(bool exhausted);

  void record_trace(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes) {
    for (std::size_t i = 0; i < tasks.size(); ++i)
      if (outcomes[i].result) trace_.push_back(tasks[i].node);
    if (plan_.ctx.task_tally) tally_tasks(tasks, outcomes);
  }
  void tally_tasks(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes) {
    for (std::size_t i = 0; i < tasks.size(); ++i)
      if (outcomes[i].result) plan_.ctx.task_tally->add(graph_.name_of(tasks[i].node));
  }
  // Throws the run's cancellation, or the end of its deadline.
  void check_cancelled(const char* where) const {
    if (is_cancelled(plan_.ctx.cancel_token) || plan_.ctx.deadline) check_cancelled_or_late(where);
  }
  void check_cancelled_or_late(const char* where) const;
  // The hook phases of the run, through the runtime its snapshot took.
  // A run inside a node announces none: it is part of the outer run, whose
  // phases are announced; its calls pass the hooks as the outer run's do.
  bool announces() const { return plan_.ctx.hooks && !plan_.nested; }
  asio::awaitable<void> fire(HookPhase phase, std::string type, json data);
  asio::awaitable<void> publish_checkpoints();
  json event_data(std::vector<json> pairs) const;
  asio::awaitable<RunResult> publish(RunResult result, std::string status);
  asio::awaitable<void> run_ended(std::exception_ptr failure);
  // What the run's extension collected since the last look joins the state.
  void absorb_extension();
  // Makes a call to the store (see await_store_calls) and returns what it
  // returns.
  bool store_call(std::function<bool()> call);
  // A save of the run unless its token is cancelled (then nothing, and
  // false); a save that fails once the run is cancelled (stopped by the
  // cancellation, or by Ctrl-C) throws the run's cancellation, `what` naming
  // what was dropped (made only then).
  bool save_unless_cancelled(const std::function<std::string()>& what, const std::function<void()>& save);

  GraphEngine::Impl& graph_;
  std::shared_ptr<const Settings> settings_;
  RunPlan& plan_;
  RunEvents events_;
  TaskRunner task_runner_;
  ParallelStep parallel_;
  Router router_;
  std::map<std::string, PendingWrite> paused_writes_;  // by task id, from the step an interrupt paused
  // By task id: the tasks of a resumed step that see a context of their own
  // (the answered one, and subgraph tasks continuing their paused runs).
  std::map<std::string, RunContext> task_contexts_;
  std::int32_t steps_ = 0;
  std::vector<std::size_t> trace_;  // the nodes that ran, in order; named only in the result
  std::string last_checkpoint_;
  std::string next_checkpoint_;       // the buffer the next checkpoint's id is copied into
  CheckpointMetadata::RunId run_id_;  // shared by the run's checkpoints
  // The checkpoint each save is written into: a store that keeps a copy
  // leaves it as it was, one that takes it leaves it empty, and a Python
  // store hands back the emptied buffers of an earlier checkpoint, so that
  // the next is written without allocating them again.
  std::optional<Checkpoint> checkpoint_;
  std::vector<std::pair<std::string, CheckpointPhase>> unpublished_;  // saved, not yet announced to hooks
  Stage stage_ = Stage::Start;
  // The step's tasks and outcomes live across the steps, so that their
  // buffers are reused rather than allocated again for every step.
  std::vector<Task> tasks_;
  std::vector<TaskOutcome> outcomes_;
  std::size_t next_task_ = 0;  // of an inline step
  // The failure of the first attempt of the task Wait::OneTask names, when
  // advance() made that attempt.
  std::exception_ptr waiting_failure_;
  // How the run ended, beside its state: what take_result() adds to it.
  struct Ending {
    bool interrupted = false;
    std::string interrupt_node;
    std::optional<json> interrupt_value;
    std::optional<RunResult::Bookkeeping> noted;  // a run that ended, not paused
  };
  Ending ending_;
  const char* ended_status_ = "";
  bool handed_over_ = false;  // execute() drives the run
  const RunAwaiter* store_awaiter_ = nullptr;
  bool in_store_call_ = false;  // a call inside a store call is made in place
  bool store_call_result_ = false;
  bool claim_lost_ = false;  // the answer's save found its pause no longer the thread's latest
};

struct DrivenRun;

// A run to be driven, made first so that its plan is filled where the run
// works on it (the plan of a short run costs as much to move as to fill).
class PlannedRun {
 public:
  PlannedRun();
  ~PlannedRun();
  PlannedRun(const PlannedRun&) = delete;
  PlannedRun& operator=(const PlannedRun&) = delete;
  RunPlan& plan() noexcept;

 private:
  friend RunResult drive_run(GraphEngine::Impl&, std::shared_ptr<const Settings>, PlannedRun&);
  std::shared_ptr<DrivenRun> run_;
};

// Drives a run to its end: on the calling thread, or, past its first await,
// through the awaiter of the caller's AwaitElsewhere scope. Takes the run
// over: it is driven once.
RunResult drive_run(GraphEngine::Impl& graph, std::shared_ptr<const Settings> settings, PlannedRun& planned);

// Whether the calling thread drives a run for a caller that must stay
// responsive (see RestSlicer): it then runs no native task, which may hold it.
bool driving_for_responsive_caller() noexcept;

// Called by a run's coroutine on the thread that drives it, before anything
// that may hold that thread (a native node: a provider's call, a tool, a
// subgraph's own run). Where the thread drives the run for a caller that must
// stay responsive, the rest of the run goes to that caller's awaiter (a pool
// thread, which the caller waits for interruptibly) and the coroutine resumes
// there; elsewhere it goes on at once.
asio::awaitable<void> leave_responsive_thread();

// A task that failed on the calling thread: if it failed with a stop (Ctrl-C
// raised in a node's own code) while the thread drives a run for a caller
// that must stay responsive, that run's drive ends at once with it, rather
// than after the rest of the step (other tasks) has ended.
void note_failure_on_driving_thread(const std::exception_ptr& failure) noexcept;

}  // namespace tarvello::graph
