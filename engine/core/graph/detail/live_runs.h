#pragma once
// Runs in flight, so that process exit can cancel them.
#include <memory>

#include "engine/core/base/cancel_token.h"
#include "sdk/core/fork.h"

namespace tarvello::graph {

// Registers a run's token for as long as the run lasts. A run that starts
// after exit has begun is cancelled at once. A forked child's exit cancels
// only its own runs: the parent's have no thread there, and their tokens'
// stop callbacks and executors are the parent threads'.
class LiveRun {
 public:
  // The token outlives the registration (the run holds both).
  explicit LiveRun(CancelToken& token);
  ~LiveRun();
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

 private:
  friend void cancel_all_runs_for_exit();
  CancelToken& token_;
  const ovra::fork::ProcessStamp made_in_;
  // The runs in flight are a list through the runs themselves: registering
  // one allocates nothing.
  LiveRun* prev_ = nullptr;
  LiveRun* next_ = nullptr;
};

}  // namespace tarvello::graph
