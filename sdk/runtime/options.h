#pragma once
// Everything a provider runtime is built from besides its descriptor: the
// runtime policy, workers, how it connects, its timeouts, its retry
// allowance, and the limits that bound what it queues, receives and parses.
#include <chrono>
#include <cstdint>
#include <string>

#include "sdk/runtime/runtime_policy.h"
#include "sdk/transport/options.h"

namespace ovra {

// Bounds on the content of one response once decoded.
struct SemanticLimits {
  std::uint64_t max_parts = 1024;
  std::uint64_t max_content_bytes = 16 * 1024 * 1024;
  std::uint64_t max_tool_bytes = 1024 * 1024;
  std::uint64_t max_json_depth = 64;
};

}  // namespace ovra

namespace ovra::runtime {

struct Limits {
  std::uint64_t max_operations = 256;
  std::uint64_t queued_body_chunks = 16;
  std::uint64_t queued_body_bytes = 256 * 1024;
  std::uint64_t max_response_bytes = 16 * 1024 * 1024;
  std::uint64_t max_error_bytes = 64 * 1024;
  SemanticLimits semantic;
  transport::SseLimits sse;
};

struct Options {
  // Fills every field from the policy's defaults.
  explicit Options(configuration::RuntimePolicyPtr runtime_policy);

  configuration::RuntimePolicyPtr policy;
  std::uint64_t workers = 2;
  transport::TransportOptions transport;
  transport::HttpVersion http_version = transport::HttpVersion::Auto;
  std::string ca_file;
  std::string api_key;  // secret: never printed, logged or put in a message
  std::chrono::milliseconds default_timeout{30000};
  std::chrono::milliseconds slow_callback_threshold{100};
  std::uint64_t retry_tokens = 10;
  double retry_tokens_per_second = 1.0;
  Limits limits;
};

}  // namespace ovra::runtime
