#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "sdk/core/outcome.h"

namespace tarvello::llm {

// The outcomes of a run's provider calls, in the order the engine appended
// them. Outcomes are immutable and shared, never copied.
template <class Outcome>
class BasicProviderOutcomes {
 public:
  using Handle = std::shared_ptr<const Outcome>;

  void append(Handle outcome) {
    std::lock_guard<std::mutex> lock(mutex_);
    outcomes_.push_back(std::move(outcome));
    count_.store(outcomes_.size(), std::memory_order_release);
  }
  // Lock-free: the executor polls it after every step.
  std::size_t size() const noexcept { return count_.load(std::memory_order_acquire); }
  std::vector<Handle> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Handle> outcomes_;
  std::atomic<std::size_t> count_{0};
};

// The outcomes of one run; the handles are tarvello::ProviderOutcome.
class ProviderOutcomes : public BasicProviderOutcomes<ovra::Outcome> {};

}  // namespace tarvello::llm
