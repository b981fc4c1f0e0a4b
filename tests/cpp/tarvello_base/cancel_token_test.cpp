// Cancel token mechanics. Also built under ThreadSanitizer (make tsan).
#include <atomic>
#include <latch>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/core/base/cancel_token.h"

namespace cancel_token_test {

using tarvello::CancelToken;

namespace {

// Tokens are made under shared ownership because link() is given a shared pointer and a posted
// emission has to keep its token alive.
std::shared_ptr<CancelToken> make_token() { return std::make_shared<CancelToken>(); }

TEST(CancelToken, NewTokenIsNotCancelledAndCancelSetsTheFlag) {
  auto token = make_token();
  EXPECT_FALSE(token->is_cancelled());
  token->cancel();
  EXPECT_TRUE(token->is_cancelled());
}

TEST(CancelToken, SharedCheckAndMessageOfACancelledRun) {
  auto token = make_token();
  // A null token counts as not cancelled, so a caller without one can use the same check.
  EXPECT_FALSE(tarvello::is_cancelled(nullptr));
  EXPECT_FALSE(tarvello::is_cancelled(token));
  token->cancel();
  EXPECT_TRUE(tarvello::is_cancelled(token));
  EXPECT_STREQ(tarvello::run_cancelled("before the next step").what(),
               "tarvello: run cancelled \u2014 before the next step");
}

TEST(CancelToken, SecondCancelRunsNoCallbackTwice) {
  auto token = make_token();
  int calls = 0;
  // A stop callback runs on the thread that requests the stop, before that request returns, so a
  // plain int is enough here.
  std::stop_callback cb(token->stop_token(), [&] { ++calls; });
  token->cancel();
  token->cancel();
  EXPECT_EQ(calls, 1);
}

TEST(CancelToken, ConcurrentCancelRunsTheCallbacksOnce) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    auto token = make_token();
    std::atomic<int> first{0}, second{0};
    std::stop_callback a(token->stop_token(), [&] { first.fetch_add(1); });
    std::stop_callback b(token->stop_token(), [&] { second.fetch_add(1); });
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&] {
        // The latch releases all eight threads together, so that their cancel() calls overlap as
        // much as possible.
        start.arrive_and_wait();
        token->cancel();
        // A thread that loses the race must still see the flag set once its own cancel() returns.
        EXPECT_TRUE(token->is_cancelled());
      });
    // The counts are read only after every join, since a losing cancel() may return while the
    // winner is still running the callbacks.
    for (auto& t : threads) t.join();
    ASSERT_EQ(first.load(), 1);
    ASSERT_EQ(second.load(), 1);
  }
}

TEST(CancelToken, LinkCycleCancelsBothAndEnds) {
  auto a = make_token();
  auto b = make_token();
  a->link(b);
  b->link(a);
  a->link(a);  // a link to itself is skipped
  // The cancel travels from a to b and back to a. It has to stop at a token that is already
  // cancelled, or the walk round the cycle would not end.
  a->cancel();
  EXPECT_TRUE(a->is_cancelled());
  EXPECT_TRUE(b->is_cancelled());
}

TEST(CancelToken, LinksAreOneWay) {
  auto parent = make_token();
  auto child = make_token();
  parent->link(child);
  child->cancel();
  EXPECT_FALSE(parent->is_cancelled());
  parent->cancel();
  EXPECT_TRUE(child->is_cancelled());
}

TEST(CancelToken, ExpiredLinkIsSkipped) {
  auto a = make_token();
  auto alive = make_token();
  {
    auto gone = make_token();
    a->link(gone);
  }
  // The dead link was added first, so skipping it must not end the walk before this live one is
  // reached.
  a->link(alive);
  a->cancel();
  EXPECT_TRUE(a->is_cancelled());
  EXPECT_TRUE(alive->is_cancelled());
}

TEST(CancelToken, LinkingACancelledTokenCancelsTheOther) {
  auto a = make_token();
  a->cancel();
  auto b = make_token();
  // No later cancel() will come from a, so link() itself has to pass the cancellation on.
  a->link(b);
  EXPECT_TRUE(b->is_cancelled());
}

TEST(CancelToken, ConcurrentCancelThroughLinksCancelsEveryTokenOnce) {
  auto a = make_token();
  auto b = make_token();
  auto c = make_token();
  a->link(b);
  b->link(c);
  c->link(a);
  std::atomic<int> calls{0};
  std::stop_callback ca(a->stop_token(), [&] { calls.fetch_add(1); });
  std::stop_callback cb(b->stop_token(), [&] { calls.fetch_add(1); });
  std::stop_callback cc(c->stop_token(), [&] { calls.fetch_add(1); });
  // Each token is cancelled directly by one thread and may also be reached through the ring by the
  // others. Three calls in total means one per token.
  std::thread t1([&] { a->cancel(); });
  std::thread t2([&] { b->cancel(); });
  std::thread t3([&] { c->cancel(); });
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(calls.load(), 3);
}

TEST(CancelToken, WithoutExecutorNothingIsPosted) {
  auto token = make_token();
  asio::io_context io;
  token->cancel();
  // poll() returns the number of handlers it ran, so zero shows that nothing was queued.
  EXPECT_EQ(io.poll(), 0u);
}

TEST(CancelToken, EmissionRunsOnTheBoundExecutorNotInsideCancel) {
  asio::io_context io;
  auto token = make_token();
  std::atomic<int> emitted{0};
  asio::cancellation_type seen = asio::cancellation_type::none;
  // bind() returns a slot, and the handler assigned to it receives the emission later, when the
  // executor runs it.
  token->bind(io.get_executor()).assign([&](asio::cancellation_type type) {
    seen = type;
    emitted.fetch_add(1);
  });
  token->cancel();
  // The emission has only been posted. Nothing runs it until io.run(), so the handler cannot fire
  // inside cancel().
  EXPECT_EQ(emitted.load(), 0);
  io.run();
  EXPECT_EQ(emitted.load(), 1);
  EXPECT_EQ(seen, asio::cancellation_type::all);
}

TEST(CancelToken, StaleGenerationEmitsNothing) {
  asio::io_context io;
  auto token = make_token();
  int emitted = 0;
  token->bind(io.get_executor());
  const auto old_generation = token->binding_generation();
  token->cancel();  // posts an emission for the first binding
  // Rebinding bumps the generation; the token being cancelled already, the new
  // binding gets an emission of its own, so exactly one reaches the handler.
  token->bind(io.get_executor()).assign([&](asio::cancellation_type) { ++emitted; });
  EXPECT_NE(token->binding_generation(), old_generation);
  // Both posted emissions run here, but the one from the first binding carries an outdated
  // generation and does nothing.
  io.run();
  EXPECT_EQ(emitted, 1);
}

TEST(CancelToken, UnbindTurnsAPendingEmissionIntoANoOperation) {
  asio::io_context io;
  auto token = make_token();
  int emitted = 0;
  token->bind(io.get_executor()).assign([&](asio::cancellation_type) { ++emitted; });
  token->cancel();
  // The posted emission stays in the queue; when it runs, it finds its binding gone and calls no
  // handler.
  token->unbind();
  io.run();
  EXPECT_EQ(emitted, 0);
}

TEST(CancelToken, PendingEmissionKeepsTheTokenAlive) {
  asio::io_context io;
  auto token = make_token();
  std::weak_ptr<CancelToken> weak = token;
  int emitted = 0;
  token->bind(io.get_executor()).assign([&](asio::cancellation_type) { ++emitted; });
  token->cancel();
  token.reset();
  EXPECT_FALSE(weak.expired());  // the posted emission owns it now
  io.run();
  EXPECT_EQ(emitted, 1);
  // The queue destroys the handler after running it, which drops the last reference to the token.
  EXPECT_TRUE(weak.expired());
}

TEST(CancelToken, DiscardedEmissionReleasesTheToken) {
  std::weak_ptr<CancelToken> weak;
  {
    // The context is declared before the token, so it is destroyed after it. Between the two, the
    // queued emission is the last owner.
    asio::io_context io;
    auto token = make_token();
    weak = token;
    token->bind(io.get_executor());
    token->cancel();
  }  // the context is destroyed with the emission still queued
  EXPECT_TRUE(weak.expired());
}

TEST(CancelToken, EmissionsFromManyThreadsAreSerialised) {
  asio::io_context io;
  std::vector<std::shared_ptr<CancelToken>> tokens;
  std::atomic<int> emitted{0};
  for (int i = 0; i < 16; ++i) {
    tokens.push_back(make_token());
    tokens.back()->bind(io.get_executor()).assign([&](asio::cancellation_type) { emitted.fetch_add(1); });
  }
  std::thread runner([&] {
    // Without the guard, run_for() would return as soon as the queue was empty and leave the
    // context stopped, so later rounds would run nothing.
    auto guard = asio::make_work_guard(io);
    // The loop is bounded to about 2000 × 5 ms = 10 seconds, so a lost emission fails the count
    // below and does not hang the test.
    for (int i = 0; i < 2000 && emitted.load() < 16; ++i) io.run_for(std::chrono::milliseconds(5));
  });
  std::vector<std::thread> cancellers;
  for (int i = 0; i < 4; ++i)
    cancellers.emplace_back([&] {
      // Four threads cancel the same 16 tokens, which makes 64 calls but must give only 16
      // emissions.
      for (auto& t : tokens) t->cancel();
    });
  for (auto& t : cancellers) t.join();
  runner.join();
  EXPECT_EQ(emitted.load(), 16);
}

}  // namespace

}  // namespace cancel_token_test
