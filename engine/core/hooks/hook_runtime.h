#pragma once
// The host-owned runtime of mandatory lifecycle hooks: a runner and the
// timeout its executions get. Graph engines, interposition controllers and
// strict profiles share it.
#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "engine/core/hooks/hook_runner.h"

namespace tarvello {

class HookRuntime {
 public:
  HookRuntime(std::shared_ptr<MandatoryHookRunner> runner, std::chrono::milliseconds timeout);
  virtual ~HookRuntime() = default;

  // Runs the hooks of the phase (MandatoryHookRunner::run).
  asio::awaitable<void> fire(HookPhase phase, RuntimeEvent event, ToolExecutionContext context = {}) const;
  // The same, to its end on the calling thread.
  void fire_blocking(HookPhase phase, RuntimeEvent event) const;

  const MandatoryHookRunner& runner() const { return *runner_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::shared_ptr<MandatoryHookRunner> runner_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tarvello
