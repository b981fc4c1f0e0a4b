#pragma once
// One thread for the whole process that lets a pool thread help a parallel
// step whose tasks all run under one process-wide lock (an interpreter's),
// once the step has stalled. It knows nothing of tasks: only how far the
// step's threads have got and which threads they are.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <sys/types.h>

#include <asio/steady_timer.hpp>

#include "engine/core/base/worker_pool.h"

namespace tarvello::graph {

// How far the threads taking a step's tasks one by one have got, which is all
// the watcher reads of the step: the next task to take, and a beat that moves
// whenever a task starts or ends.
struct PullProgress {
  explicit PullProgress(std::size_t tasks) : count(tasks) {}
  const std::size_t count;  // tasks to take
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> beat{0};
  bool all_taken() const noexcept { return next.load(std::memory_order_relaxed) >= count; }
};

// A step as the watcher sees it, and the helper threads the watcher brought
// in. The step never waits for the watcher: once its thread has run out of
// tasks it closes the watch, and waits only for helpers still running a task.
// Once the watch is open, its fields are read and written under mutex.
struct StallWatch {
  std::mutex mutex;
  PullProgress* work = nullptr;  // null once closed
  // Brings in one more thread; called by the watcher's thread, under mutex,
  // while the watch is open.
  std::function<void(const std::shared_ptr<StallWatch>&)> add_helper;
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

  // Adds the calling thread, which is about to take tasks: under mutex once
  // the watch is open.
  void add_this_thread();
};

// Looks at the open steps and brings in a helper thread for a step that
// stalled: its tasks made no progress since the last look, and the threads
// taking them hardly ran and are not waiting for a processor (they wait with
// the lock released: a sleep, I/O, a barrier). Threads that are busy (a long
// call, a garbage collection) hold the lock, so another thread could not run a
// task beside them anyway. A look wakes the watcher's thread, which costs a
// thread switch: so it looks every kStall while a step may have stalled, and
// less and less often while every open step keeps moving.
class StallWatcher {
 public:
  static StallWatcher& instance();

  // Starts watching a step from the calling thread, which takes the step's
  // first task right after. False when there is no watcher thread (it could
  // not start, or the process is exiting).
  bool open(std::shared_ptr<StallWatch> watch);
  // Takes the step off the list, so that the watcher's thread never frees what
  // the step's thread allocated (that would contend for the allocator's locks).
  // Returns the helpers still running a task.
  std::size_t close(const std::shared_ptr<StallWatch>& watch);

 private:
  StallWatcher() = default;
  bool ready_locked();
  void arm_locked();
  void tick();

  std::mutex mutex_;
  std::vector<std::shared_ptr<StallWatch>> steps_;
  bool armed_ = false;
  bool failed_ = false;
  int idle_looks_ = 0;  // looks in a row that found no open step
  std::chrono::microseconds interval_{};
  std::unique_ptr<WorkerPool> pool_;
  std::optional<asio::steady_timer> timer_;
};

}  // namespace tarvello::graph
