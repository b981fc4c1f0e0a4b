#pragma once
#include <exception>
#include <stdexcept>
#include <utility>

namespace tarvello {

// A blocking-mandatory, fail-closed hook failed: the phase it guards does not
// go on. The message names the definition, the phase and the failure.
class HookBoundaryBlocked : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by a hook executor when its target did not fail but was stopped by
// the process that embeds the engine (an interrupt, an exit request): that is
// no hook outcome to journal, retry or carry on from. The runner rethrows the
// cause, so whoever fired the phase gets the embedding's own stop.
class HookTargetStopped : public std::exception {
 public:
  explicit HookTargetStopped(std::exception_ptr cause) : cause_(std::move(cause)) {}
  const char* what() const noexcept override { return "the hook target was stopped by its host"; }
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

}  // namespace tarvello
