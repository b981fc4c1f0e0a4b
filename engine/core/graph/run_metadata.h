#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/core/base/cancel_token.h"

namespace tarvello::graph {

// Invocation metadata of one run, copied into its RunContext.
struct RunMetadata {
  std::optional<std::chrono::steady_clock::time_point> deadline;  // absolute, monotonic
  std::string trace_id;
  std::string run_id;
  std::string owner_scope;
  std::shared_ptr<CancelToken> budget_cancel_token;
};

// The absolute deadline timeout_ms from now. Throws std::invalid_argument when
// it would pass the largest steady-clock value; a timeout equal to the
// remaining range is accepted.
inline std::chrono::steady_clock::time_point deadline_from_timeout_ms(std::uint64_t timeout_ms,
                                                                      std::chrono::steady_clock::time_point now) {
  using namespace std::chrono;
  static_assert(std::is_same_v<steady_clock::duration, nanoseconds>);
  const std::int64_t now_ns = now.time_since_epoch().count();
  const std::uint64_t remaining_ms =
      (static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(now_ns)) / 1'000'000u;
  if (remaining_ms < timeout_ms) throw std::invalid_argument("timeout_ms exceeds the remaining steady-clock range");
  return now + nanoseconds(static_cast<std::int64_t>(timeout_ms * 1'000'000u));
}

}  // namespace tarvello::graph
