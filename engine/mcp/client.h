#pragma once
// Client of one Model Context Protocol server, over streamable HTTP or over a
// child process's standard input and output, and the server's tools as engine
// tools. The client and every tool it made share one session (connection);
// it ends, and a child process with it, when the last of them goes.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/core/tools/tool.h"
#include "engine/mcp/types.h"

namespace tarvello::mcp {

namespace detail {
class Session;
}

class MCPTool : public Tool {
 public:
  MCPTool(std::shared_ptr<detail::Session> session, ToolDefinition definition);

  ChatTool get_definition() override;
  // The tool's text: its text content joined by newlines (other content as
  // JSON). A result the server marks as an error throws MCPError.
  std::string execute(const json& args) override;
  std::string get_name() override;
  // Suspends the awaiting coroutine until the server answers; no thread waits.
  asio::awaitable<std::string> execute_async(const json& args) override;

  // The whole result; a tool-level error stays data (is_error).
  CallToolResult execute_result(const json& args);
  const ToolDefinition& get_mcp_definition() const noexcept { return definition_; }

 private:
  std::shared_ptr<detail::Session> session_;
  ToolDefinition definition_;
};

class MCPClient {
 public:
  // Streamable HTTP at `server_url` (http or https). Header names must be
  // HTTP tokens and values free of CR, LF and NUL; the timeout positive.
  explicit MCPClient(const std::string& server_url);
  MCPClient(const std::string& server_url, MCPClientConfig config);
  // Starts argv[0] (looked up through PATH) with these arguments; no shell.
  explicit MCPClient(std::vector<std::string> argv);
  // The same with a request timeout of its own (headers do not apply).
  MCPClient(std::vector<std::string> argv, MCPClientConfig config);
  ~MCPClient();

  MCPClient(const MCPClient&) = delete;
  MCPClient& operator=(const MCPClient&) = delete;

  // The handshake; done once, later calls return at once.
  bool initialize(const std::string& client_name = "tarvello");
  bool is_initialized() const;
  InitializeResult get_initialize_result() const;

  // One tools/list page. Initialises first if needed.
  ListToolsPage list_tools(const std::optional<std::string>& cursor = std::nullopt);
  // Every page, in order. A server that repeats a cursor, or pages on past
  // kMaxPages, is an MCPError.
  std::vector<ToolDefinition> get_tool_definitions();
  std::vector<std::unique_ptr<Tool>> get_tools();

  // The result object of tools/call as the server sent it.
  json call_tool(const std::string& name, const json& arguments);
  CallToolResult call_tool_result(const std::string& name, const json& arguments);

  static constexpr std::size_t kMaxPages = 1000;

 private:
  std::shared_ptr<detail::Session> session_;
};

// Ends every server process that a stdio client started and that still runs,
// side by side, and reaps them; those clients' calls fail from then on. For
// the exit of the process, where a client may never be destroyed (a call in
// flight on a thread that is abandoned).
void end_stdio_servers() noexcept;

// Fields of server messages, exposed for tests.
ToolDefinition parse_tool_definition(const json& raw);
CallToolResult parse_call_tool_result(const json& raw);
// The text an engine tool call returns for a result.
std::string call_result_text(const CallToolResult& result);

}  // namespace tarvello::mcp
