#pragma once
// The tasks of one step on several threads: threads pull the next task until
// none is left. Tasks that all run under one process-wide lock take turns on
// the step's own thread, and the stall watcher brings in more threads only
// while the running one waits with the lock released.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/core/graph/detail/engine_impl.h"
#include "engine/core/graph/detail/stall_watcher.h"
#include "engine/core/graph/detail/tasks.h"

namespace tarvello::graph {

// What the threads of one parallel step share: the tasks, those still to
// take, and where each outcome goes.
struct Pulling {
  const std::vector<Task>& tasks;
  const std::vector<std::size_t>& to_run;  // positions in tasks
  std::vector<TaskOutcome>& outcomes;      // by position in tasks
  std::int64_t step;
  PullProgress progress{to_run.size()};
};

class ParallelStep {
 public:
  // Everything referred to outlives every step run through this.
  ParallelStep(const GraphEngine::Impl& graph, const Settings& settings, TaskRunner& tasks)
      : graph_(graph), settings_(settings), tasks_(tasks) {}

  // Up to worker_count of the step's tasks at once, on the settings' pool and
  // the calling coroutine's thread. work must outlive the returned awaitable.
  asio::awaitable<void> run(Pulling& work) {
    return all_under_global_lock(work) ? run_while_stalled(work) : run_on_pool(work);
  }

 private:
  bool all_under_global_lock(const Pulling& work) const;
  asio::awaitable<void> run_on_pool(Pulling& work);
  asio::awaitable<void> run_while_stalled(Pulling& work);
  // Called by the watcher's thread, under the watch's lock, while it is open.
  void add_helper(Pulling& work, const std::shared_ptr<StallWatch>& watch);
  asio::awaitable<bool> pull_elsewhere(Pulling& work, std::shared_ptr<StallWatch> watch);
  asio::awaitable<bool> pull(Pulling& work);

  const GraphEngine::Impl& graph_;
  const Settings& settings_;
  TaskRunner& tasks_;
};

}  // namespace tarvello::graph
