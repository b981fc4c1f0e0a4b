#pragma once
// Values of the MCP client: its configuration, what a server answers to the
// handshake, to tools/list and to tools/call, and the one exception type.
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/base/json.h"

namespace tarvello::mcp {

// Protocol and transport failures: the server's JSON-RPC errors, timeouts,
// a server that cannot be started or went away, malformed messages.
class MCPError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct MCPClientConfig {
  // Longest wait for the answer to one request. Must be positive.
  std::chrono::milliseconds request_timeout{30000};
  // Sent with every HTTP request.
  HeaderList headers;
  // Called before every HTTP request for headers that change over time (a
  // token that is refreshed); empty when there are none.
  std::function<HeaderList()> dynamic_headers;
};

struct InitializeResult {
  std::string protocol_version;
  json capabilities;
  json server_info;
  std::string instructions;
  json raw;
};

struct ToolDefinition {
  std::string name;
  std::string title;
  std::string description;
  json icons;
  json input_schema;
  json output_schema;
  json annotations;
  json execution;
  json meta;
  json raw;
};

struct ListToolsPage {
  std::vector<ToolDefinition> tools;
  std::optional<std::string> next_cursor;
  json meta;
  json raw;
};

struct CallToolResult {
  json content;
  json structured_content;
  bool is_error = false;
  json meta;
  json raw;
};

}  // namespace tarvello::mcp
