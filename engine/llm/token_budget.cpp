/*
 * Shares one token limit among model calls that may run at once. admit() reserves a call's input
 * and answer up front, or blocks until another Reservation is destroyed and then reckons again.
 * mutex_ guards the in-flight and settled counts, while the token figures live in the usage
 * accumulator.
 */
#include "engine/llm/token_budget.h"

#include <stdexcept>
#include <stop_token>

#include "engine/core/base/cancel_token.h"

namespace tarvello::llm {

// Tokens go back before release() wakes the waiters; in the other order a waiter could still count
// them as taken and, with nothing in flight, throw.
TokenBudget::Reservation::~Reservation() {
  if (!budget_) return;
  usage_->release_reservation(tokens_);
  budget_->release();
}

void TokenBudget::release() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --in_flight_;
    ++settled_count_;
  }
  settled_.notify_all();
}

// With a limit of 1000, 300 charged and 200 reserved, 500 are left; an input of 120 leaves room
// for 380, so a wanted output of 600 is cut to 380.
TokenBudget::Reservation TokenBudget::admit(const std::string& node, const std::shared_ptr<UsageAccumulator>& usage,
                                            std::uint64_t input_tokens, std::optional<std::uint64_t> wanted_output,
                                            const std::shared_ptr<CancelToken>& cancel,
                                            const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  const std::stop_token stop = cancel ? cancel->stop_token() : std::stop_token();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // What the run's calls spent and what those in flight may still spend
    // (reservations are kept in the accumulator, so runs sharing one see
    // each other's).
    const UsageAccumulator::AuthoritySnapshot now = usage->authority_snapshot();
    const std::uint64_t taken = saturating_add(now.charged, now.reserved);
    const std::uint64_t left = taken < limit_ ? limit_ - taken : 0;
    if (left > input_tokens) {  // room for the input and at least one token of answer
      const std::uint64_t room = left - input_tokens;
      const std::uint64_t output = wanted_output ? std::min(*wanted_output, room) : room;
      usage->reserve(input_tokens + output);
      ++in_flight_;
      return Reservation(this, usage, input_tokens + output, output);
    }
    // With no reservation of this budget outstanding, no release() would come to wake a waiter.
    if (in_flight_ == 0) {
      const std::string budget =
          "node '" + node + "': the run's model token budget of " + std::to_string(limit_) + " tokens ";
      if (now.charged >= limit_)
        throw std::runtime_error(budget + "is spent (" + std::to_string(now.charged) + " used)");
      throw std::runtime_error(budget + "has " + std::to_string(left) + " left (" + std::to_string(now.charged) +
                               " used, " + std::to_string(now.reserved) +
                               " reserved by calls in flight), too few for "
                               "the call's " +
                               std::to_string(input_tokens) + " input tokens and its answer");
    }
    // Calls of the run are in flight: what they leave is known as each ends.
    const std::uint64_t seen = settled_count_;
    // Comparing in_flight_ instead would miss a call that ended while another started.
    auto one_ended = [&] { return settled_count_ != seen; };
    const bool waited =
        deadline ? settled_.wait_until(lock, stop, *deadline, one_ended) : settled_.wait(lock, stop, one_ended);
    if (stop.stop_requested()) throw run_cancelled("while a call waited for the model token budget");
    // If a call ended, waited is true and the loop tries again, even past the deadline.
    if (!waited && deadline && std::chrono::steady_clock::now() >= *deadline)
      throw CancelledException("tarvello: run deadline exceeded \u2014 while a call waited for the model token budget");
  }
}

}  // namespace tarvello::llm
