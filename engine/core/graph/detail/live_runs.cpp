#include "engine/core/graph/detail/live_runs.h"

#include <mutex>

#include "engine/core/graph/engine.h"

namespace tarvello::graph {
namespace {

struct LiveRuns {
  std::mutex mutex;
  LiveRun* first = nullptr;
  bool closed = false;
};

// Leaked on purpose: runs may still end while static objects are
// being destroyed at process exit.
LiveRuns& live_runs() {
  static auto* runs = [] {
    auto* made = new LiveRuns;
    ovra::fork::hold_across_fork(made->mutex);
    return made;
  }();
  return *runs;
}

}  // namespace

LiveRun::LiveRun(CancelToken& token) : token_(token) {
  auto& l = live_runs();
  std::lock_guard<std::mutex> lock(l.mutex);
  if (l.closed) token_.cancel();
  next_ = l.first;
  if (next_) next_->prev_ = this;
  l.first = this;
}

LiveRun::~LiveRun() {
  auto& l = live_runs();
  std::lock_guard<std::mutex> lock(l.mutex);
  (prev_ ? prev_->next_ : l.first) = next_;
  if (next_) next_->prev_ = prev_;
}

void cancel_all_runs_for_exit() {
  auto& l = live_runs();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.closed = true;
  for (LiveRun* run = l.first; run; run = run->next_)
    if (!run->made_in_.inherited()) run->token_.cancel();
}

}  // namespace tarvello::graph
