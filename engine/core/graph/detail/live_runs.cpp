#include "engine/core/graph/detail/live_runs.h"

#include <mutex>

#include "engine/core/base/spin_lock.h"
#include "engine/core/graph/engine.h"

namespace tarvello::graph {
namespace {

struct LiveRuns {
  // Held for a few instructions as a run comes and goes (every run does,
  // twice); only the exit holds it longer, while it cancels.
  SpinLock lock;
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
  std::lock_guard<SpinLock> hold(l.lock);
  if (l.closed) token_.cancel();
  next_ = l.first;
  if (next_) next_->prev_ = this;
  l.first = this;
}

LiveRun::~LiveRun() {
  auto& l = live_runs();
  std::lock_guard<SpinLock> hold(l.lock);
  (prev_ ? prev_->next_ : l.first) = next_;
  if (next_) next_->prev_ = prev_;
}

void cancel_all_runs_for_exit() {
  auto& l = live_runs();
  std::lock_guard<SpinLock> hold(l.lock);
  l.closed = true;
  for (LiveRun* run = l.first; run; run = run->next_)
    if (!run->made_in_.inherited()) run->token_.cancel();
}

}  // namespace tarvello::graph
