#pragma once
// The super-step loop of one run, as a list of named phases. The seams for
// what plugs into a run (tool gate, hooks, interposition) are the phases:
// begin_step, run_tasks, commit, route and checkpoint.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "engine/core/graph/engine_impl.h"
#include "engine/core/graph/pending_write.h"
#include "engine/core/graph/router.h"
#include "engine/core/graph/run_context.h"
#include "engine/core/graph/run_events.h"
#include "engine/core/graph/tasks.h"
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
  bool save_before = false;         // a Before checkpoint once the input is applied
  std::size_t outcomes_before = 0;  // outcomes a shared collector already held
};

class Runner {
 public:
  Runner(GraphEngine::Impl& graph, std::shared_ptr<const Settings> settings, RunPlan plan);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  asio::awaitable<RunResult> execute();

 private:
  void begin_run();
  bool begin_step();  // false once the step limit stops the run
  std::vector<Task> take_tasks();
  asio::awaitable<std::vector<TaskOutcome>> run_tasks(const std::vector<Task>& tasks);
  // What the threads of one parallel step share: the tasks still to take and
  // a beat that moves whenever a task starts or ends.
  // The timer of a step's watchers, on a strand of the pool, so that the
  // puller that takes the last task can cut a watcher's wait short.
  struct StallWatch : std::enable_shared_from_this<StallWatch> {
    explicit StallWatch(const asio::any_io_executor& pool) : strand(asio::make_strand(pool)), timer(strand) {}
    void stop() {
      asio::post(strand, [self = shared_from_this()] { self->timer.cancel(); });
    }
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
  };
  struct Pulling {
    const std::vector<Task>& tasks;
    const std::vector<std::size_t>& to_run;
    std::vector<TaskOutcome>& outcomes;
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> beat{0};
    std::shared_ptr<StallWatch> watch;  // set while tasks run under one lock
    bool all_taken() const noexcept { return next.load(std::memory_order_relaxed) >= to_run.size(); }
  };
  asio::awaitable<bool> pull(Pulling& work);
  asio::awaitable<bool> pull_elsewhere(Pulling& work);
  asio::awaitable<void> run_on_pool(Pulling& work);
  asio::awaitable<void> run_while_stalled(Pulling& work);
  asio::awaitable<bool> watch_for_stall(Pulling& work, std::size_t helpers);
  bool all_under_global_lock(const std::vector<Task>& tasks, const std::vector<std::size_t>& to_run) const;
  void raise_first_failure(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes);
  static std::optional<std::size_t> interrupt_of(const std::vector<TaskOutcome>& outcomes);
  RunResult pause_for(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes, std::size_t which);
  void commit(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes);
  std::vector<Task> route(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes);
  void checkpoint(CheckpointPhase phase, const std::vector<Task>& next, json metadata = json::object());
  RunResult finish(bool exhausted);

  void record_trace(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes);
  void check_cancelled(const char* where) const;
  // The hook phases of the run, through the runtime its snapshot took.
  asio::awaitable<void> fire(HookPhase phase, std::string type, json data);
  asio::awaitable<void> publish_checkpoints();
  json event_data(std::vector<json> pairs) const;
  asio::awaitable<RunResult> publish(RunResult result, std::string status);
  asio::awaitable<void> run_ended(std::exception_ptr failure);
  void absorb_provider_outcomes();
  RunResult result();

  GraphEngine::Impl& g_;
  std::shared_ptr<const Settings> s_;
  RunPlan p_;
  RunEvents events_;
  TaskRunner task_runner_;
  Router router_;
  std::map<std::string, PendingWrite> paused_writes_;  // by task id, from the step an interrupt paused
  std::int32_t steps_ = 0;
  std::chrono::steady_clock::time_point last_hook_;
  std::size_t outcomes_absorbed_ = 0;
  std::vector<std::string> trace_;
  std::string last_checkpoint_;
  std::vector<std::pair<std::string, CheckpointPhase>> unpublished_;  // saved, not yet announced to hooks
};

// Drives a run to its end on a context of its own on the calling thread.
RunResult drive_run(GraphEngine::Impl& graph, std::shared_ptr<const Settings> settings, RunPlan plan);

}  // namespace tarvello::graph
