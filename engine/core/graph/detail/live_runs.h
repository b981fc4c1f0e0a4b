#pragma once
// Runs in flight, so that process exit can cancel them.
#include <memory>

#include "engine/core/base/cancel_token.h"

namespace tarvello::graph {

// Registers a run's token for as long as the run lasts. A run that starts
// after exit has begun is cancelled at once.
class LiveRun {
 public:
  explicit LiveRun(std::shared_ptr<CancelToken> token);
  ~LiveRun();
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

 private:
  friend void cancel_all_runs_for_exit();
  std::shared_ptr<CancelToken> token_;
  // The runs in flight are a list through the runs themselves: registering
  // one allocates nothing.
  LiveRun* prev_ = nullptr;
  LiveRun* next_ = nullptr;
};

}  // namespace tarvello::graph
