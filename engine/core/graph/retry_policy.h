#pragma once
#include <cstdint>

namespace tarvello::graph {

// Runtime retry settings of a node: attempts after the first, and the
// exponential backoff between them.
struct RetryPolicy {
  std::int32_t max_retries = 0;
  std::int32_t initial_delay_ms = 100;
  float backoff_multiplier = 2.0f;
  std::int32_t max_delay_ms = 5000;
  float jitter_pct = 0.0f;
};

}  // namespace tarvello::graph
