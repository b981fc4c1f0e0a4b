// The model-token ceiling as an admission: reservations held by calls in
// flight, the wait of a call that does not fit, and what ends it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/core/base/cancel_token.h"
#include "engine/llm/token_budget.h"

namespace token_budget_test {

using namespace tarvello;
using llm::TokenBudget;

namespace {

ovra::Usage spent(std::uint64_t input, std::uint64_t output) {
  ovra::Usage u;
  u.input_total = ovra::Count{input, ovra::Evidence::Reported};
  u.output_total = ovra::Count{output, ovra::Evidence::Reported};
  u.stage = ovra::UsageStage::Final;
  u.quality = ovra::UsageQuality::Consistent;
  return u;
}

const std::optional<std::chrono::steady_clock::time_point> kNoDeadline;

}  // namespace

TEST(TokenBudget, ParallelCallsNeverHoldMoreThanTheCeiling) {
  TokenBudget budget(1000);
  auto usage = std::make_shared<UsageAccumulator>();
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        TokenBudget::Reservation r = budget.admit("n", usage, 50, 100, nullptr, kNoDeadline);
        // Its cap as wanted, or cut to what the others in flight leave.
        const std::uint64_t cap = r.max_output_tokens();
        if (cap == 0 || cap > 100 || usage->authority_snapshot().reserved > 1000) over = true;
        std::this_thread::yield();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(over);
  EXPECT_EQ(usage->authority_snapshot().reserved, 0u);
}

TEST(TokenBudget, ACallThatDoesNotFitWaitsForTheCallInFlightThenIsRefused) {
  TokenBudget budget(120);
  auto usage = std::make_shared<UsageAccumulator>();
  std::optional<TokenBudget::Reservation> first(budget.admit("a", usage, 30, std::nullopt, nullptr, kNoDeadline));
  EXPECT_EQ(first->max_output_tokens(), 90u);  // what the budget leaves past the input
  std::atomic<bool> waiting{true};
  std::string refusal;
  std::thread second([&] {
    try {
      budget.admit("b", usage, 30, std::nullopt, nullptr, kNoDeadline);
    } catch (const std::runtime_error& e) {
      refusal = e.what();
    }
    waiting = false;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(waiting);
  usage->add(spent(30, 120));  // the answer ran past its cap
  first.reset();
  second.join();
  EXPECT_EQ(refusal, "node 'b': the run's model token budget of 120 tokens is spent (150 used)");
  // Nothing in flight and the input alone does not fit: refused at once.
  TokenBudget small(10);
  EXPECT_THROW(small.admit("c", std::make_shared<UsageAccumulator>(), 30, std::nullopt, nullptr, kNoDeadline),
               std::runtime_error);
}

TEST(TokenBudget, TheWaitEndsWithTheRunsCancellationOrDeadline) {
  TokenBudget budget(100);
  auto usage = std::make_shared<UsageAccumulator>();
  TokenBudget::Reservation held = budget.admit("a", usage, 10, std::nullopt, nullptr, kNoDeadline);
  auto token = std::make_shared<CancelToken>();
  std::thread cancel([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    token->cancel();
  });
  EXPECT_THROW(budget.admit("b", usage, 10, std::nullopt, token, kNoDeadline), CancelledException);
  cancel.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  EXPECT_THROW(budget.admit("b", usage, 10, std::nullopt, nullptr, deadline), CancelledException);
}

}  // namespace token_budget_test
