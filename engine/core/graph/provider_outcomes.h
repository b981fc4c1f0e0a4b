#pragma once
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "sdk/core/outcome.h"

namespace tarvello::graph {

// The outcomes of a run's provider calls, in the order the engine appended
// them. Outcomes are immutable and shared, never copied.
template <class Outcome>
class BasicProviderOutcomes {
 public:
  using Handle = std::shared_ptr<const Outcome>;

  void append(Handle outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    outcomes_.push_back(std::move(outcome));
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_.size();
  }
  std::vector<Handle> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Handle> outcomes_;
};

// The outcomes of one run; the handles are tarvello::ProviderOutcome.
class ProviderOutcomes : public BasicProviderOutcomes<ovra::Outcome> {};

}  // namespace tarvello::graph
