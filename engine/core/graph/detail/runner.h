#pragma once
// The super-step loop of one run, as a list of named phases. The seams for
// what plugs into a run (tool gate, hooks, the run's extension) are the phases:
// begin_step, run_tasks, commit, route and checkpoint.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <sys/types.h>
#include <exception>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "engine/core/graph/detail/engine_impl.h"
#include "engine/core/graph/pending_write.h"
#include "engine/core/graph/detail/router.h"
#include "engine/core/graph/run_context.h"
#include "engine/core/graph/detail/run_events.h"
#include "engine/core/graph/detail/tasks.h"
#include "engine/core/hooks/hook_definition.h"

namespace tarvello::graph {

// Where a run starts: fresh, from a checkpoint, or after an interrupt.
struct RunPlan {
  std::string thread_id;
  GraphState state;
  BarrierState barriers;
  std::vector<Task> tasks;
  std::int64_t step = 0;
  std::string parent_id;          // the checkpoint this run continues from
  std::string pending_writes_of;  // where an interrupted step's finished writes are kept
  std::int32_t max_steps = 50;
  RunContext ctx;
  EventFn on_event;
  StreamMode mode = StreamMode::ALL;
  bool save_before = false;  // a Before checkpoint once the input is applied
};

// What the threads of one parallel step share: the tasks still to take and
// a beat that moves whenever a task starts or ends.
struct Pulling {
  const std::vector<Task>& tasks;
  const std::vector<std::size_t>& to_run;
  std::vector<TaskOutcome>& outcomes;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> beat{0};
  bool all_taken() const noexcept { return next.load(std::memory_order_relaxed) >= to_run.size(); }
};

// A step whose tasks all run under one lock, as the process's stall watcher
// (runner.cpp) sees it, and the helper threads the watcher brought in. The
// step never waits for the watcher: once its thread has run out of tasks it
// closes the watch, and waits only for helpers still running a task.
struct StallWatch {
  std::mutex mutex;
  Pulling* work = nullptr;  // null once closed
  std::function<void(const std::shared_ptr<StallWatch>&)> add_helper;  // called under mutex, while open
  std::size_t helpers_left = 0;
  std::size_t helpers_running = 0;
  std::vector<clockid_t> clocks;  // CPU clocks of the threads taking tasks
  std::vector<pid_t> thread_ids;  // and their ids
  std::function<void()> resume;   // set while the step waits for its helpers
  std::exception_ptr error;       // a helper failed outside its tasks
  // The watcher's own: when the step was opened, the beat and the CPU time
  // at the last look.
  std::chrono::steady_clock::time_point opened;
  std::uint64_t seen = 0;
  std::int64_t cpu = 0;
};

class Runner {
 public:
  // The run works on plan in place: it must outlive the runner.
  Runner(GraphEngine::Impl& graph, std::shared_ptr<const Settings> settings, RunPlan& plan);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // What the run waits for where plain calls cannot take it further.
  enum class Wait : std::uint8_t {
    Ended,        // nothing: the run has ended and take_result() holds its result
    RunStarted,   // the run_started hooks
    Checkpoints,  // the hooks of the checkpoints saved since the last look
    Task,         // the step's next task (a node without a plain call, a retry, a cached node, a Send)
    Tasks,        // the whole step (parallel, or resuming an interrupted step)
    Terminal,     // the terminal hooks before the ended run's result is handed back
  };
  // Takes the run as far as it goes with plain calls: the super-step loop
  // itself. A run whose steps all run now ends here (Wait::Ended); otherwise
  // execute(wait) awaits what it names and goes on from there.
  Wait advance();
  asio::awaitable<RunResult> execute(Wait wait);
  RunResult take_result() { return std::move(*ended_); }

 private:
  // Where advance() goes on from.
  enum class Stage : std::uint8_t { Start, Begin, Step, Tasks, StepEnd, Done };
  // The run has ended with the result in ended_.
  Wait end(const char* status);
  // The step's next inline task by plain calls; false when it must be awaited.
  bool run_task_now();
  void begin_run();
  bool begin_step();  // false once the step limit stops the run
  void take_tasks(std::vector<Task>& tasks);
  // Gives the tasks without an id theirs: step, position and node.
  void name_tasks(std::vector<Task>& tasks, std::int64_t step) const;
  bool inline_step(const std::vector<Task>& tasks) const;
  asio::awaitable<void> run_tasks(const std::vector<Task>& tasks, std::vector<TaskOutcome>& outcomes);
  asio::awaitable<bool> pull(Pulling& work);
  asio::awaitable<bool> pull_elsewhere(Pulling& work, std::shared_ptr<StallWatch> watch);
  asio::awaitable<void> run_on_pool(Pulling& work);
  asio::awaitable<void> run_while_stalled(Pulling& work);
  void add_helper(const std::shared_ptr<StallWatch>& watch);
  bool all_under_global_lock(const std::vector<Task>& tasks, const std::vector<std::size_t>& to_run) const;
  void raise_first_failure(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes);
  static std::optional<std::size_t> interrupt_of(const std::vector<TaskOutcome>& outcomes);
  void pause_for(std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes, std::size_t which);
  void commit(const std::vector<Task>& tasks, std::vector<TaskOutcome>& outcomes);
  void route(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes);
  void checkpoint(CheckpointPhase phase, const std::vector<Task>& next, json metadata = nullptr);
  void finish(bool exhausted);

  void record_trace(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes);
  void check_cancelled(const char* where) const;
  // The hook phases of the run, through the runtime its snapshot took.
  asio::awaitable<void> fire(HookPhase phase, std::string type, json data);
  asio::awaitable<void> publish_checkpoints();
  json event_data(std::vector<json> pairs) const;
  asio::awaitable<RunResult> publish(RunResult result, std::string status);
  asio::awaitable<void> run_ended(std::exception_ptr failure);
  // What the run's extension collected since the last look joins the state.
  void absorb_extension();
  // Makes the result in ended_.
  RunResult& result();

  GraphEngine::Impl& g_;
  std::shared_ptr<const Settings> s_;
  RunPlan& p_;
  RunEvents events_;
  TaskRunner task_runner_;
  Router router_;
  std::map<std::string, PendingWrite> paused_writes_;  // by task id, from the step an interrupt paused
  std::int32_t steps_ = 0;
  std::chrono::steady_clock::time_point last_hook_;
  std::vector<std::size_t> trace_;  // the nodes that ran, in order; named only in the result
  std::string last_checkpoint_;
  std::string next_checkpoint_;  // the buffer the next checkpoint's id is copied into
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
  // The task Wait::Task names: its node's input when the node is to be
  // awaited, or the failure of its first attempt; neither when the task
  // runner runs it whole.
  std::optional<NodeInput> waiting_input_;
  std::exception_ptr waiting_failure_;
  std::optional<RunResult> ended_;
  const char* ended_status_ = "";
};

// Drives a run to its end on the calling thread, working on plan in place.
RunResult drive_run(GraphEngine::Impl& graph, std::shared_ptr<const Settings> settings, RunPlan& plan);

}  // namespace tarvello::graph
