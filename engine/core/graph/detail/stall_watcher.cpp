#include "engine/core/graph/detail/stall_watcher.h"
#include "sdk/core/fork.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarvello::graph {

namespace {
// How long a step's running tasks may go without one starting or ending
// before one more thread joins in. Short calls end well inside it; a task
// that sleeps, waits on I/O or on a barrier does not.
constexpr auto kStall = std::chrono::microseconds(100);
// How long the watcher of a step that keeps moving may wait between looks.
constexpr auto kLongestLook = std::chrono::microseconds(800);

// The CPU time the threads of clocks have used, in nanoseconds.
std::int64_t cpu_of(const std::vector<clockid_t>& clocks) {
  std::int64_t ns = 0;
  for (clockid_t c : clocks) {
    timespec t{};
    if (clock_gettime(c, &t) == 0) ns += static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  }
  return ns;
}

// Whether one of the threads is running or waiting for a processor, rather
// than blocked: a thread a busy machine put aside has not stalled.
bool any_runnable(const std::vector<pid_t>& ids) {
  for (pid_t id : ids) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(id));
    std::FILE* f = std::fopen(path, "r");
    if (!f) continue;
    char text[512];
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    const char* end = std::strrchr(text, ')');  // the state follows the name, which may hold spaces
    if (end && end[1] == ' ' && end[2] == 'R') return true;
  }
  return false;
}

}  // namespace

// The CPU clock and the id of the calling thread, which other threads may read.
void StallWatch::add_this_thread() {
  clockid_t c{};
  if (pthread_getcpuclockid(pthread_self(), &c) == 0) clocks.push_back(c);
  thread_ids.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
}

StallWatcher& StallWatcher::instance() {
  static auto* watcher = [] {
    auto* made = new StallWatcher;  // leaked: runs may still end at process exit
    // Taken around a fork, before the engine pools' registry lock (which a
    // first look takes under it): a child forked while the watcher looked
    // at its steps would wait for it for ever at its first parallel step.
    ovra::fork::hold_across_fork(made->mutex_);
    return made;
  }();
  return *watcher;
}

bool StallWatcher::open(std::shared_ptr<StallWatch> watch) {
  watch->add_this_thread();
  watch->cpu = cpu_of(watch->clocks);
  watch->seen = 1;  // the calling thread starting its first task
  watch->opened = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ready_locked()) return false;
  steps_.push_back(std::move(watch));
  if (!armed_) {
    armed_ = true;
    interval_ = kStall;
    arm_locked();
  }
  return true;
}

std::size_t StallWatcher::close(const std::shared_ptr<StallWatch>& watch) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find(steps_.begin(), steps_.end(), watch);
  if (it != steps_.end()) steps_.erase(it);
  std::lock_guard<std::mutex> step_lock(watch->mutex);
  watch->work = nullptr;  // no one is brought in from now on
  return watch->helpers_running;
}

bool StallWatcher::ready_locked() {
  if (!pool_ && !failed_) {
    try {
      pool_ = std::make_unique<WorkerPool>(1);
      timer_.emplace(pool_->executor());
    } catch (const std::exception&) {
      failed_ = true;
      pool_.reset();
    }
  }
  return pool_ && !pool_->stopped();
}

void StallWatcher::arm_locked() {
  timer_->expires_after(interval_);
  timer_->async_wait([this](const asio::error_code&) { tick(); });
}

void StallWatcher::tick() {
  constexpr std::int64_t kBusyNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kStall).count() / 4;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  bool all_moved = true;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    std::shared_ptr<StallWatch>& watch = steps_[i];
    bool keep = true;
    {
      std::lock_guard<std::mutex> step_lock(watch->mutex);
      if (!watch->work || watch->work->all_taken() || watch->helpers_left == 0) {
        keep = false;  // closed, or no one left to bring in
      } else if (now - watch->opened >= kStall) {
        const std::uint64_t beat = watch->work->beat.load();
        const std::int64_t cpu = cpu_of(watch->clocks);
        const bool moved = beat != watch->seen;
        const bool idle = !moved && cpu - watch->cpu < kBusyNs;
        // Put aside by a busy machine rather than waiting with the lock released.
        const bool preempted = idle && any_runnable(watch->thread_ids);
        const bool stalled = idle && !preempted;
        watch->seen = beat;
        watch->cpu = cpu;
        // A step whose thread waits for a processor is looked at no more often
        // than one that moves: looking every kStall would take the processor
        // it waits for.
        if (!moved && !preempted) all_moved = false;
        if (stalled) {
          watch->add_helper(watch);
          ++watch->seen;  // the helper taking its task is no progress of the step
          keep = watch->helpers_left > 0;
        }
      }
    }
    if (keep) {
      if (kept != i) steps_[kept] = std::move(watch);
      ++kept;
    }
  }
  steps_.resize(kept);
  if (steps_.empty()) {
    // Runs often come one after another: the watcher stays on for a while
    // rather than be started again (from its quickest pace) by the next one.
    if (++idle_looks_ > 2) {
      armed_ = false;
      idle_looks_ = 0;
      return;
    }
    interval_ = kLongestLook;
  } else {
    idle_looks_ = 0;
    interval_ = all_moved ? std::min(interval_ * 2, kLongestLook) : kStall;
  }
  arm_locked();
}

}  // namespace tarvello::graph
