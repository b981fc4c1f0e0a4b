#pragma once
// Connection settings of the provider transport: how a client connects and
// how much of an event stream it accepts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ovra::transport {

enum class HttpVersion : std::uint8_t {
  Auto,  // whatever libcurl negotiates (HTTP/1.1 over plain http)
  Http1_1,
  Http2PriorKnowledge,  // HTTP/2 without upgrade, for servers known to speak it
  Http3Preferred,       // HTTP/3 when libcurl has it, else the usual negotiation
  Http3Only,
};

// Maps a host name to the addresses to connect to; empty means the system resolver.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;

struct TransportOptions {
  std::uint32_t io_threads = 2;
  std::int64_t max_host_connections = 0;  // 0: no limit
  std::uint64_t max_head_bytes = 64 * 1024;
  std::uint32_t resolver_threads = 2;
  std::chrono::seconds dns_ttl{60};
  Resolver resolve;
};

struct SseLimits {
  std::uint64_t max_line_bytes = 1024 * 1024;
  std::uint64_t max_event_bytes = 1024 * 1024;
  std::uint64_t max_total_bytes = 16 * 1024 * 1024;
};

}  // namespace ovra::transport
