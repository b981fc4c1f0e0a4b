/*
 * These tests pin down the retry policy piece by piece: reading a Retry-After value, choosing
 * which statuses to retry, computing the delay, spending a retry budget and waiting. Times are
 * passed in or checked as ranges, so most results don't depend on the clock.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "sdk/transport/retry.h"

namespace retry_test {

namespace {

using namespace std::chrono;
using namespace ovra::transport;

TEST(RetryAfter, SecondsAndHttpDates) {
  // 1994-11-06 08:49:37 UTC
  auto now = system_clock::from_time_t(784111777);
  EXPECT_EQ(parse_retry_after("120", now), milliseconds(120000));
  EXPECT_EQ(parse_retry_after(" 0 ", now), milliseconds(0));
  // A number too large for an integer is still valid, and is capped at one day.
  EXPECT_EQ(parse_retry_after("99999999999999999999999", now), milliseconds(24 * 3600 * 1000));
  EXPECT_EQ(parse_retry_after("Sun, 06 Nov 1994 08:49:47 GMT", now), milliseconds(10000));
  EXPECT_EQ(parse_retry_after("Sunday, 06-Nov-94 08:50:37 GMT", now), milliseconds(60000));
  EXPECT_EQ(parse_retry_after("Sun Nov  6 08:49:39 1994", now), milliseconds(2000));
  // A date already past means retry now, not a negative wait.
  EXPECT_EQ(parse_retry_after("Sat, 05 Nov 1994 08:49:37 GMT", now), milliseconds(0));
  // Malformed values give nullopt, which stays distinct from a valid zero; "12abc" shows that
  // leading digits aren't enough.
  for (const char* bad : {"", "-1", "1.5", "soon", "12abc"}) {
    EXPECT_EQ(parse_retry_after(bad, now), std::nullopt) << bad;
  }
}

TEST(RetryStatus, OnlyTransientStatusesRetry) {
  for (long s : {408, 409, 425, 429, 500, 502, 503, 504, 529}) EXPECT_TRUE(is_retryable_status(s)) << s;
  for (long s : {200, 301, 400, 401, 403, 404, 413, 422, 501}) EXPECT_FALSE(is_retryable_status(s)) << s;
}

TEST(Backoff, GrowsWithinBoundsAndHonoursRetryAfter) {
  Backoff backoff(milliseconds(100), milliseconds(1000), 42);
  for (int round = 0; round < 20; ++round) {
    auto first = backoff.delay(1);
    EXPECT_GE(first, milliseconds(50));
    EXPECT_LE(first, milliseconds(100));
    // The upper bound doubles per attempt, 100, 200, 400, and the delay falls between half of it
    // and the whole. By attempt 40 the 1000 ms ceiling applies.
    auto third = backoff.delay(3);
    EXPECT_GE(third, milliseconds(200));
    EXPECT_LE(third, milliseconds(400));
    auto late = backoff.delay(40);
    EXPECT_GE(late, milliseconds(500));
    EXPECT_LE(late, milliseconds(1000));
  }
  // The server's wish wins, up to the caller's ceiling.
  EXPECT_EQ(backoff.delay(1, milliseconds(700)), milliseconds(700));
  EXPECT_EQ(backoff.delay(1, milliseconds(3000)), milliseconds(1000));
  Backoff negative(milliseconds(-5), milliseconds(-1), 1);
  EXPECT_EQ(negative.delay(2), milliseconds(0));
}

TEST(RetryBudget, SpendsAndRefills) {
  RetryBudget empty(2, 0.0);
  EXPECT_TRUE(empty.try_acquire());
  EXPECT_TRUE(empty.try_acquire());
  EXPECT_FALSE(empty.try_acquire());
  EXPECT_EQ(empty.available(), 0u);
  RetryBudget fast(1, 1e12);
  for (int i = 0; i < 5; ++i) {
    // Spins until a refill arrives; the high rate keeps this short. However fast it refills, the
    // budget holds no more than its capacity of 1.
    while (!fast.try_acquire()) {
    }
  }
  EXPECT_LE(fast.available(), 1u);
}

TEST(WaitBeforeRetry, StopsOnCancelOrDeadline) {
  EXPECT_TRUE(wait_before_retry(milliseconds(1), nullptr, std::nullopt));
  // The 60-second waits must be cut short by the cancel callback or the deadline, and false tells
  // the caller not to retry.
  EXPECT_FALSE(wait_before_retry(
      seconds(60), [] { return true; }, std::nullopt));
  EXPECT_FALSE(wait_before_retry(seconds(60), nullptr, steady_clock::now() + milliseconds(10)));
}

}  // namespace

}  // namespace retry_test
