#pragma once
#include <exception>
#include <stdexcept>
#include <utility>

#include "engine/core/base/final_error.h"

namespace tarvello {

// A blocking-mandatory, fail-closed hook failed: the phase it guards does not
// go on. The message names the definition, the phase and the failure. Final:
// trying the guarded work again would only meet the closed boundary again.
class HookBoundaryBlocked : public FinalError {
 public:
  using FinalError::FinalError;
};

// Thrown by a hook executor when its target did not fail but was stopped by
// the process that embeds the engine (an interrupt, an exit request): that is
// no hook outcome to journal, retry or carry on from. The runner lets it
// through, and like a block it stops the phase and is no error of the node
// or tool it guards; the embedding raises the cause to whoever fired the
// phase. A tool the embedding implements throws it for the same reason: the
// tool dispatch lets it through rather than tell the model of it, and it ends
// the run.
class HookTargetStopped : public HookBoundaryBlocked {
 public:
  explicit HookTargetStopped(std::exception_ptr cause)
      : HookBoundaryBlocked("the hook target was stopped by its host"), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

}  // namespace tarvello
