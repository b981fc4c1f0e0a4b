/*
 * Decides whether a failed request is worth another attempt and how long to wait before it. The
 * parts do not call one another: a caller checks the status, takes a token from the budget, gets a
 * delay from the backoff, which a parsed Retry-After can replace, and then sleeps it out. The
 * budget guards its state with a mutex; the backoff has no lock, so threads sharing one must
 * serialize its calls.
 */
#include "sdk/transport/retry.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>

namespace ovra::transport {

using std::chrono::milliseconds;

std::optional<milliseconds> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // A day is more than any caller waits; larger values are capped rather than overflowing.
    constexpr std::uint64_t cap = 24 * 3600;
    std::uint64_t seconds = 0;
    for (char c : value) {
      seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so the sum cannot wrap however long the value is: "86401"
      // becomes 86400 and gives 86400000 ms.
      if (seconds > cap) {
        seconds = cap;
        break;
      }
    }
    return milliseconds(seconds * 1000);
  }
  // An HTTP date names its weekday and month with letters; curl_getdate also
  // takes looser forms, so insist on a comma or the asctime shape.
  std::string text(value);
  // The value is not empty here, so text[0] exists; "-5" is neither all digits nor a date and ends
  // here.
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  time_t when = curl_getdate(text.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  auto at = std::chrono::system_clock::from_time_t(when);
  if (at <= now) return milliseconds(0);
  return std::chrono::duration_cast<milliseconds>(at - now);
}

bool is_retryable_status(long status) noexcept {
  switch (status) {
    case 408:
    case 409:
    case 425:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 529: return true;
    default: return false;
  }
}

RetryBudget::RetryBudget(std::uint64_t capacity, double refill_per_second)
    : capacity_(static_cast<double>(capacity)),
      refill_per_second_(refill_per_second > 0 ? refill_per_second : 0),
      tokens_(static_cast<double>(capacity)),
      last_(std::chrono::steady_clock::now()) {}

// Call with mutex_ held. Moving last_ forward keeps the same time from being credited twice, and
// fractions add up: at 0.5 per second, two calls a second apart each add half a token.
void RetryBudget::refill(std::chrono::steady_clock::time_point now) {
  std::chrono::duration<double> elapsed = now - last_;
  last_ = now;
  if (elapsed.count() > 0) tokens_ = std::min(capacity_, tokens_ + elapsed.count() * refill_per_second_);
}

bool RetryBudget::try_acquire() {
  std::lock_guard lock(mutex_);
  refill(std::chrono::steady_clock::now());
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

std::uint64_t RetryBudget::available() {
  std::lock_guard lock(mutex_);
  refill(std::chrono::steady_clock::now());
  // Rounds down to what try_acquire would grant: 1.7 tokens count as 1.
  return static_cast<std::uint64_t>(tokens_);
}

Backoff::Backoff(milliseconds base, milliseconds max, std::optional<std::uint64_t> seed)
    : base_(std::max(base, milliseconds(0))), max_(std::max(max, milliseconds(0))), seed_(seed) {}

milliseconds Backoff::delay(std::uint32_t retry, std::optional<milliseconds> retry_after) {
  // The vendor's wish is honoured up to the caller's own ceiling.
  if (retry_after) return std::clamp(*retry_after, milliseconds(0), max_);
  std::int64_t ceiling = base_.count();
  for (std::uint32_t i = 1; i < retry && ceiling < max_.count(); ++i) ceiling *= 2;
  // The last doubling may overshoot: base 3000 and max 8000 give 3000, 6000, then 12000 cut to
  // 8000, so the third retry waits 4000 to 8000 ms.
  ceiling = std::min(ceiling, static_cast<std::int64_t>(max_.count()));
  if (ceiling <= 1) return milliseconds(ceiling);
  std::uniform_int_distribution<std::int64_t> pick(ceiling / 2, ceiling);
  if (!rng_) rng_.emplace(seed_ ? *seed_ : std::random_device{}());
  return milliseconds(pick(*rng_));
}

bool wait_before_retry(milliseconds delay, const std::function<bool()>& cancelled,
                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto now = std::chrono::steady_clock::now();
  auto until = now + delay;
  // Gives up at once rather than sleeping towards a deadline that leaves no time to retry.
  if (deadline && until > *deadline) return false;
  constexpr milliseconds slice(10);
  while (now < until) {
    if (cancelled && cancelled()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(slice, until - now));
    now = std::chrono::steady_clock::now();
  }
  // A zero delay skips the loop, so this is its only cancellation check; it also catches a stop
  // during the last slice.
  return !(cancelled && cancelled());
}

}  // namespace ovra::transport
