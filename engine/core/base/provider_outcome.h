#pragma once
// The end of one provider call as the engine shares it: run results, the run
// context, receipts and the outcome exceptions all hold the same immutable
// completion-or-failure. It holds SDK values only, so the last holder may
// release it on any thread. An empty handle means "no outcome".
#include <memory>
#include <utility>

#include "sdk/core/outcome.h"

namespace tarvello {

using ProviderOutcome = std::shared_ptr<const ovra::Outcome>;

inline ProviderOutcome make_provider_outcome(ovra::Completion completion) {
  return std::make_shared<const ovra::Outcome>(std::in_place_index<0>, std::move(completion));
}

inline ProviderOutcome make_provider_outcome(ovra::Failure failure) {
  return std::make_shared<const ovra::Outcome>(std::in_place_index<1>, std::move(failure));
}

}  // namespace tarvello
