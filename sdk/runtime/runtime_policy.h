#pragma once
// The runtime policy: defaults a provider runtime works under (retries,
// timeouts, retry budget) and how HTTP statuses classify into error kinds.
// Loaded from two JSON texts and immutable afterwards; shared by every
// options record and provider made from it.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "sdk/core/enums.h"
#include "sdk/core/load_error.h"
#include "sdk/runtime/retry_policy.h"

namespace ovra::configuration {

struct RuntimePolicy {
  runtime::RetryPolicy retry;
  std::chrono::milliseconds default_timeout{30000};
  std::chrono::milliseconds stall_timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds slow_callback_threshold{100};
  std::uint64_t workers = 2;
  std::uint64_t retry_tokens = 10;
  double retry_tokens_per_second = 1.0;
  std::map<long, ErrorKind> status_kinds;
  std::vector<long> retryable_statuses;

  // The kind an HTTP error status maps to: its own entry, else that of its
  // class (4xx InvalidRequest, 5xx RemoteFailure).
  ErrorKind kind_for_status(long status) const;
  bool retryable_status(long status) const;
};

using RuntimePolicyPtr = std::shared_ptr<const RuntimePolicy>;

// The built-in texts the built-in policy is loaded from.
std::string_view builtin_runtime_json();
std::string_view builtin_error_json();

// Loads the built-in policy once; every call shares it.
RuntimePolicyPtr builtin_runtime_policy();

Loaded<RuntimePolicyPtr> load_runtime_policy(std::string_view runtime_json, std::string_view error_json);

}  // namespace ovra::configuration
