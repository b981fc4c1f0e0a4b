#pragma once
// The super-step loop of one run, as a list of named phases. The seams for
// what plugs into a run (tool gate, hooks, interposition) are the phases:
// begin_step, run_tasks, commit, route and checkpoint.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/core/graph/engine_impl.h"
#include "engine/core/graph/pending_write.h"
#include "engine/core/graph/router.h"
#include "engine/core/graph/run_context.h"
#include "engine/core/graph/run_events.h"
#include "engine/core/graph/tasks.h"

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
  bool save_before = false;          // a Before checkpoint once the input is applied
  std::size_t outcomes_before = 0;   // outcomes a shared collector already held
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
  asio::awaitable<bool> pull(const std::vector<Task>& tasks, const std::vector<std::size_t>& to_run,
                             std::vector<TaskOutcome>& outcomes, std::atomic<std::size_t>& next);
  void raise_first_failure(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes);
  static std::optional<std::size_t> interrupt_of(const std::vector<TaskOutcome>& outcomes);
  RunResult pause_for(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes, std::size_t which);
  void commit(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes);
  std::vector<Task> route(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes);
  void checkpoint(CheckpointPhase phase, const std::vector<Task>& next, json metadata = json::object());
  RunResult finish(bool exhausted);

  void record_trace(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outcomes);
  void check_cancelled(const char* where) const;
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
};

// Drives a run to its end on a context of its own on the calling thread.
RunResult drive_run(GraphEngine::Impl& graph, std::shared_ptr<const Settings> settings, RunPlan plan);

}  // namespace tarvello::graph
