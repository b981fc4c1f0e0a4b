#pragma once
// How often, and how patiently, a provider call is sent again after a
// failure that another attempt may cure.
#include <chrono>
#include <cstdint>

namespace ovra::runtime {

struct RetryPolicy {
  bool enabled = false;
  // Retry even when the first attempt may already have been billed (the
  // request left and no answer came back).
  bool allow_duplicate_billing_risk = false;
  std::uint32_t max_attempts = 3;
  std::chrono::milliseconds base_delay{100};
  std::chrono::milliseconds max_delay{5000};
};

}  // namespace ovra::runtime
