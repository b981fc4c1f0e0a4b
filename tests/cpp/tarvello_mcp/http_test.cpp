#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "engine/mcp/client.h"
#include "tests/cpp/ovra_transport/loopback_server.h"

namespace http_test {

namespace {

using namespace tarvello;
using namespace tarvello::mcp;

// Calls a graph awaits run on the session's workers. After an earlier call
// left one worker idle, a burst of calls started back to back still gets a
// worker each: all of them are at the server at once.
TEST(McpHttp, ABurstOfAwaitedCallsOverlapsAfterAnEarlierCall) {
  std::atomic<int> in_flight{0}, most{0};
  loopback::Server server([&](const loopback::Request& request, loopback::Reply& reply) {
    if (request.method != "POST") return reply.respond(200, "");  // the closing DELETE
    json message = json::parse(request.body);
    if (!message.contains("id")) return reply.respond(202, "");
    json answer = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
    std::string method = message["method"];
    if (method == "initialize") {
      answer["result"] = {{"protocolVersion", "2025-06-18"}};
      return reply.respond(200, answer.dump(), {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "s1"}});
    }
    if (method == "tools/list") {
      answer["result"] = {{"tools", json::array({{{"name", "wait"}}})}};
      return reply.respond(200, answer.dump());
    }
    int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    reply.sleep(std::chrono::milliseconds(message["params"]["arguments"]["ms"].get<int>()));
    --in_flight;
    answer["result"] = {{"content", json::array({{{"type", "text"}, {"text", "done"}}})}};
    reply.respond(200, answer.dump());
  });
  MCPClient client(server.url("/mcp"));
  auto tools = client.get_tools();
  ASSERT_EQ(tools.size(), 1u);

  asio::io_context io;
  auto burst = [&](int calls, int ms) {
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < calls; ++i)
      answers.push_back(asio::co_spawn(io, tools[0]->execute_async(json{{"ms", ms}}), asio::use_future));
    io.restart();
    io.run();
    for (auto& answer : answers) EXPECT_EQ(answer.get(), "done");
  };
  burst(1, 0);
  most = 0;
  burst(6, 1000);
  EXPECT_EQ(most.load(), 6);
}

}  // namespace

}  // namespace http_test
