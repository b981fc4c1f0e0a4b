#pragma once
// What a provider needs to retry well: the server's Retry-After, which
// statuses are worth another attempt, a shared budget that keeps retries from
// multiplying load during an outage, and a jittered exponential backoff.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>

namespace ovra::transport {

// A Retry-After value: delay-seconds or an HTTP date (any of the three HTTP
// date forms). A date in the past gives zero; anything else gives nullopt.
std::optional<std::chrono::milliseconds> parse_retry_after(
    std::string_view value, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Statuses after which the same request may succeed: 408, 409, 425, 429,
// 500, 502, 503, 504 and 529 (a vendor's "overloaded").
bool is_retryable_status(long status) noexcept;

// A token bucket shared by every call of one runtime: each retry takes one
// token; tokens come back at `refill_per_second`, up to `capacity`.
class RetryBudget {
 public:
  RetryBudget(std::uint64_t capacity, double refill_per_second);

  bool try_acquire();
  std::uint64_t available();

 private:
  void refill(std::chrono::steady_clock::time_point now);

  std::mutex mutex_;
  double capacity_;
  double refill_per_second_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

// Delay before retry number `retry` (1 for the first retry): the base doubled
// per retry, capped at `max`, with full jitter over its upper half. A
// Retry-After from the server wins when given, up to `max` as well.
class Backoff {
 public:
  // Without a seed, one is drawn when the first jittered delay is needed: a
  // request that never retries never touches the random device (slow to
  // open on some machines).
  Backoff(std::chrono::milliseconds base, std::chrono::milliseconds max,
          std::optional<std::uint64_t> seed = std::nullopt);

  std::chrono::milliseconds delay(std::uint32_t retry,
                                  std::optional<std::chrono::milliseconds> retry_after = std::nullopt);

 private:
  std::chrono::milliseconds base_;
  std::chrono::milliseconds max_;
  std::optional<std::uint64_t> seed_;
  std::optional<std::mt19937_64> rng_;
};

// Sleeps for `delay` unless the deadline would pass first or `cancelled`
// says stop (polled every few milliseconds). Returns true when the full delay
// was slept.
bool wait_before_retry(std::chrono::milliseconds delay, const std::function<bool()>& cancelled,
                       std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace ovra::transport
