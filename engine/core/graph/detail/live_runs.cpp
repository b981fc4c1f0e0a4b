#include "engine/core/graph/detail/live_runs.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "engine/core/graph/engine.h"

namespace tarvello::graph {
namespace {

// The list's lock: a run holds it for a few instructions as it comes and
// goes (every run does, twice), where a mutex's calls cost more than the
// rest of the list's work; only the exit holds it longer, while it cancels.
// A thread that finds it held spins a while, then yields.
class ListLock {
 public:
  void lock() noexcept {
    for (int tries = 0; held_.exchange(true, std::memory_order_acquire); ++tries)
      while (held_.load(std::memory_order_relaxed)) {
        if (tries < 64)
          ++tries;
        else
          std::this_thread::yield();
      }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

struct LiveRuns {
  ListLock lock;
  LiveRun* first = nullptr;
  bool closed = false;
};

// Leaked on purpose: runs may still end while static objects are
// being destroyed at process exit. Held around every fork, so that a child
// never finds it held by a thread it does not have.
LiveRuns& live_runs() {
  static auto* runs = [] {
    auto* made = new LiveRuns;
    ovra::fork::on_fork([made] { made->lock.lock(); }, [made] { made->lock.unlock(); },
                        [made] { made->lock.unlock(); });
    return made;
  }();
  return *runs;
}

}  // namespace

LiveRun::LiveRun(CancelToken& token) : token_(token) {
  auto& l = live_runs();
  std::lock_guard<ListLock> hold(l.lock);
  if (l.closed) token_.cancel();
  next_ = l.first;
  if (next_) next_->prev_ = this;
  l.first = this;
}

LiveRun::~LiveRun() {
  auto& l = live_runs();
  std::lock_guard<ListLock> hold(l.lock);
  (prev_ ? prev_->next_ : l.first) = next_;
  if (next_) next_->prev_ = prev_;
}

void cancel_all_runs_for_exit() {
  auto& l = live_runs();
  std::lock_guard<ListLock> hold(l.lock);
  l.closed = true;
  for (LiveRun* run = l.first; run; run = run->next_)
    if (!run->made_in_.inherited()) run->token_.cancel();
}

}  // namespace tarvello::graph
