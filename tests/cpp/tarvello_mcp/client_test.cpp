#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "engine/mcp/client.h"
#include "engine/mcp/transport.h"
#include "sdk/core/sanitizers.h"

namespace client_test {

namespace {

using namespace tarvello;
using namespace tarvello::mcp;

// A server in a few lines of shell: answers the handshake, one tools/list and
// one tools/call by their ids, then reads until its input closes.
const char* kShellServer =
    "read l; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\","
    "\"capabilities\":{},\"serverInfo\":{\"name\":\"sh\"}}}'; read n; "
    "read l; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[{\"name\":\"t\","
    "\"description\":\"d\"}]}}'; "
    "read l; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"content\":[{\"type\":\"text\","
    "\"text\":\"hi\"},{\"type\":\"text\",\"text\":\"there\"}]}}'; cat >/dev/null";

TEST(McpClient, ToolAwaitedOnAnIoContext) {
  MCPClient client(std::vector<std::string>{"sh", "-c", kShellServer});
  auto tools = client.get_tools();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]->get_definition().parameters, json({{"type", "object"}, {"properties", json::object()}}));
  asio::io_context io;
  auto result = asio::co_spawn(io, tools[0]->execute_async(json::object()), asio::use_future);
  io.run();  // returns only once the reader thread has completed the call
  EXPECT_EQ(result.get(), "hi\nthere");
}

TEST(McpClient, WritingToAServerThatClosedItsInputIsAnErrorNotASignal) {
  // The server closes its standard input but stays alive: the write fails with
  // EPIPE, which must not raise SIGPIPE in a process that does not ignore it.
  // The handshake may go out before the server closes its input and then
  // time out instead; the request after it meets the closed pipe either way.
  MCPClientConfig config;
  config.request_timeout = std::chrono::milliseconds(1000);
  MCPClient client(std::vector<std::string>{"sh", "-c", "exec 0<&-; exec sleep 30"}, config);
  EXPECT_THROW(client.initialize(), MCPError);
  EXPECT_THROW(client.list_tools(), MCPError);
}

TEST(McpClient, UnansweredRequestsTimeOutAndLateAnswersAreDropped) {
  // Answers the handshake and tools/list, leaves the first tools/call
  // unanswered until after its deadline, then answers both calls late and
  // on time.
  const char* server =
      "read l; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\"}}'; "
      "read n; read l; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[{\"name\":\"t\"}]}}'; "
      "read l; read l; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"content\":[]}}' "
      "'{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"late\"}]}}'; "
      "cat >/dev/null";
  MCPClientConfig config;
  config.request_timeout = std::chrono::milliseconds(300);
  MCPClient client(std::vector<std::string>{"sh", "-c", server}, config);
  auto tools = client.get_tools();
  asio::io_context io;
  auto first = asio::co_spawn(io, tools[0]->execute_async(json::object()), asio::use_future);
  io.run();
  try {
    first.get();
    FAIL() << "no timeout";
  } catch (const MCPError& e) {
    EXPECT_STREQ(e.what(), "MCP request 'tools/call' timed out after 300 ms");
  }
  // The server reads the second call only now, and answers the first (late:
  // dropped) and the second.
  EXPECT_EQ(tools[0]->execute(json::object()), "late");
}

// A handshake answer in shell, for servers that misbehave after it.
const char* kHandshake =
    "read l; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\"}}'; "
    "read n; read l; ";

#if defined(OVRA_TSAN) || defined(OVRA_ASAN)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

MCPClientConfig timeout_of(int ms) {
  MCPClientConfig config;
  config.request_timeout = std::chrono::milliseconds(ms);
  return config;
}

TEST(McpClient, AServerThatStopsReadingAndPingsCannotHoldACall) {
  // After tools/list the server never reads again and sends 5,000 pings: far
  // more answers than the pipe back to it holds.
  std::string server = std::string(kHandshake) +
                       "yes '{\"jsonrpc\":\"2.0\",\"id\":\"p\",\"method\":\"ping\"}' | head -n 5000; "
                       "exec sleep 30";
  MCPClient client(std::vector<std::string>{"sh", "-c", server}, timeout_of(1000));
  client.initialize();
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(client.list_tools(), MCPError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST(McpClient, ABurstOfNotificationsCostsItsSizeAndHoldsNoDeadline) {
  // 150,000 notifications, then the answer: read in time proportional to the
  // burst, and a request of its own timeout expires meanwhile.
  std::string server = std::string(kHandshake) +
                       "yes '{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}' | "
                       "head -n 150000; printf '%s\\n' '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[]}}'; "
                       "cat >/dev/null";
  // The request's own timeout leaves the sanitizers' builds the same room as the bound below.
  MCPClient client(std::vector<std::string>{"sh", "-c", server}, timeout_of(kSanitized ? 120000 : 20000));
  client.initialize();
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.list_tools().tools.empty());
  // About 0.15 s in a normal build; a quadratic read takes minutes. The
  // sanitizers' builds run this 10 to 100 times slower.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(kSanitized ? 120 : 10));
}

TEST(McpClient, ALineIsItsWholeText) {
  std::string server = std::string(kHandshake) +
                       "printf '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[]}}\\000garbage\\n'; "
                       "cat >/dev/null";
  MCPClient client(std::vector<std::string>{"sh", "-c", server}, timeout_of(5000));
  client.initialize();
  EXPECT_THROW(client.list_tools(), MCPError);
}

TEST(McpClient, ConfigurationRefusals) {
  MCPClientConfig bad_header;
  bad_header.headers = {{"X-A", "1\r\nX-B: 2"}};
  EXPECT_THROW(MCPClient("http://127.0.0.1:1/mcp", bad_header), std::invalid_argument);
  MCPClientConfig bad_name;
  bad_name.headers = {{"X A", "1"}};
  EXPECT_THROW(MCPClient("http://127.0.0.1:1/mcp", bad_name), std::invalid_argument);
  MCPClientConfig zero;
  zero.request_timeout = std::chrono::milliseconds(0);
  EXPECT_THROW(MCPClient("http://127.0.0.1:1/mcp", zero), std::invalid_argument);
  EXPECT_THROW(MCPClient("ftp://127.0.0.1/mcp"), std::invalid_argument);
  EXPECT_THROW(MCPClient(std::vector<std::string>{}), MCPError);
  EXPECT_THROW(MCPClient(std::vector<std::string>{"/nonexistent/server"}), MCPError);
}

struct ParseCase {
  std::string name;
  std::string text;
  bool ok;
};

class McpParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(McpParse, BoundsAndEncoding) {
  if (GetParam().ok)
    EXPECT_NO_THROW(detail::parse_message(GetParam().text));
  else
    EXPECT_THROW(detail::parse_message(GetParam().text), MCPError);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, McpParse,
    ::testing::Values(
        ParseCase{"Plain", "{\"a\":[1,2,{\"b\":\"\xc3\xa9\"}]}", true},
        ParseCase{"DeepestAllowed", std::string(detail::kMaxJsonDepth, '[') + std::string(detail::kMaxJsonDepth, ']'),
                  true},
        ParseCase{"TooDeep", std::string(detail::kMaxJsonDepth + 2, '[') + std::string(detail::kMaxJsonDepth + 2, ']'),
                  false},
        ParseCase{"InvalidUtf8", "{\"a\":\"\xff\"}", false}, ParseCase{"LoneSurrogate", "{\"a\":\"\\ud800\"}", false},
        ParseCase{"Truncated", "{\"a\":", false}, ParseCase{"Trailing", "{} trailing", false},
        ParseCase{"NulThenGarbage", std::string("{}\0garbage", 10), false},
        ParseCase{"TooLarge", "\"" + std::string(detail::kMaxMessageBytes, 'a') + "\"", false}),
    [](const ::testing::TestParamInfo<ParseCase>& param_info) { return param_info.param.name; });

TEST(McpResults, TextOfAResult) {
  auto text = [](const json& raw) { return call_result_text(parse_call_tool_result(raw)); };
  EXPECT_EQ(text({{"content", json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "image"}, {"data", "x"}}})}}),
            "a\n{\"type\":\"image\",\"data\":\"x\"}");
  EXPECT_EQ(text({{"content", json::array()}, {"structuredContent", {{"n", 1}}}}), "{\"n\":1}");
  EXPECT_EQ(text(json::object()), "");
  EXPECT_TRUE(parse_call_tool_result({{"isError", true}}).is_error);
  EXPECT_FALSE(parse_call_tool_result({{"isError", "yes"}}).is_error);
  EXPECT_THROW(parse_call_tool_result(json::array()), MCPError);
  EXPECT_THROW(parse_tool_definition({{"description", "no name"}}), MCPError);
}

TEST(McpResults, ServerErrorsBecomeMessages) {
  try {
    detail::response_result({{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -32601}, {"message", "nope"}}}});
    FAIL();
  } catch (const MCPError& e) {
    EXPECT_STREQ(e.what(), "MCP error -32601: nope");
  }
  EXPECT_EQ(detail::printable("a\xff\n", 10), "a\\xff\\x0a");
}

}  // namespace

}  // namespace client_test
