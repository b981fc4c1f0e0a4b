#pragma once
// A run's model-token ceiling as an admission, not a check: a call reserves
// what it may spend (its counted input and its output cap) in the run's usage
// accumulator before it is sent, and gives the reservation back once its
// usage is booked. A call whose reservation does not fit waits for the run's
// calls in flight, then goes or is refused. So parallel calls (Sends,
// branches, subgraphs, any number of workers) never pass the ceiling
// together: a run spends at most its ceiling plus what one answer spends past
// its reservation (an answer longer than its cap), as with one worker.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/core/base/usage_accumulator.h"

namespace tarvello {
class CancelToken;
}  // namespace tarvello

namespace tarvello::llm {

class TokenBudget {
 public:
  // A call's place under the ceiling, held while the call is in flight. Give
  // it up (destroy it) once the call's usage is booked.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)),
          usage_(std::move(other.usage_)),
          tokens_(other.tokens_),
          output_(other.output_) {}
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation();
    // The output cap the call is sent with.
    std::uint64_t max_output_tokens() const noexcept { return output_; }

   private:
    friend class TokenBudget;
    Reservation(TokenBudget* budget, std::shared_ptr<UsageAccumulator> usage, std::uint64_t tokens,
                std::uint64_t output)
        : budget_(budget), usage_(std::move(usage)), tokens_(tokens), output_(output) {}
    TokenBudget* budget_;
    std::shared_ptr<UsageAccumulator> usage_;
    std::uint64_t tokens_;
    std::uint64_t output_;
  };

  // limit: the ceiling in tokens (non-zero).
  explicit TokenBudget(std::uint64_t limit) : limit_(limit) {}

  std::uint64_t limit() const noexcept { return limit_; }

  // Admits a call of the node `node`, under the run's usage accumulator
  // (where what the run spent is charged and reservations are kept), whose
  // input counts input_tokens and
  // whose output is capped at wanted_output (none: whatever is left): its
  // cap is cut to what is left past its input. Waits while it does not fit
  // and calls of the run are in flight; refuses it (std::runtime_error naming
  // the node and the budget) when it does not fit and none is. The wait ends
  // with the run's cancellation (CancelledException) or its deadline.
  Reservation admit(const std::string& node, const std::shared_ptr<UsageAccumulator>& usage, std::uint64_t input_tokens,
                    std::optional<std::uint64_t> wanted_output, const std::shared_ptr<CancelToken>& cancel,
                    const std::optional<std::chrono::steady_clock::time_point>& deadline);

 private:
  void release() noexcept;

  const std::uint64_t limit_;
  std::mutex mutex_;
  std::condition_variable_any settled_;  // a call of the run gave its reservation back
  std::size_t in_flight_ = 0;            // guarded by mutex_
  std::uint64_t settled_count_ = 0;      // guarded by mutex_
};

}  // namespace tarvello::llm
