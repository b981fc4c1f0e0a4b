/*
 * Pins the exact text of the JSON-RPC envelope builders, then checks what the reading helpers
 * accept as a reply, an integer id and an error object. Envelopes are compared as whole strings,
 * so a reordered or extra member fails just like a wrong value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "engine/jsonrpc/jsonrpc.h"

namespace jsonrpc_test {

using tarvello::json;

TEST(JsonRpc, EnvelopesKeepTheirMemberOrder) {
  namespace rpc = tarvello::jsonrpc;
  EXPECT_EQ(rpc::request(7, "tools/list", json::object()).dump(),
            R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{}})");
  // Null params leave the member out, whereas the empty object above is written as {}.
  EXPECT_EQ(rpc::notification("initialized", json()).dump(), R"({"jsonrpc":"2.0","method":"initialized"})");
  EXPECT_EQ(rpc::result_reply("a", json::object()).dump(), R"({"jsonrpc":"2.0","id":"a","result":{}})");
  EXPECT_EQ(rpc::error_reply(3, -32601, "Method not found").dump(),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}})");
}

TEST(JsonRpc, RepliesIdsAndErrorObjects) {
  namespace rpc = tarvello::jsonrpc;
  EXPECT_TRUE(rpc::is_reply(json::parse(R"({"id":1,"result":null})")));
  EXPECT_FALSE(rpc::is_reply(json::parse(R"({"id":1,"method":"ping","result":{}})")));
  EXPECT_FALSE(rpc::is_reply(json::parse(R"({"result":{}})")));
  EXPECT_EQ(rpc::integer_id(json(-4)), -4);
  // 2^63 is one more than INT64_MAX, so it yields no id instead of wrapping to a negative one.
  EXPECT_EQ(rpc::integer_id(json(std::uint64_t(1) << 63)), std::nullopt);
  EXPECT_EQ(rpc::integer_id(json("1")), std::nullopt);
  EXPECT_EQ(rpc::integer_id(json(1.0)), std::nullopt);

  auto error = rpc::read_error(json::parse(R"({"code":-32000,"message":"busy"})"));
  EXPECT_EQ(error.code, -32000);
  EXPECT_EQ(error.message, "busy");
  // The code is 2^64 - 1 and is clamped to INT64_MAX, unlike an id that large, which is dropped.
  error = rpc::read_error(json::parse(R"({"code":18446744073709551615,"message":5})"));
  EXPECT_EQ(error.code, INT64_MAX);
  EXPECT_EQ(error.message, std::nullopt);
  error = rpc::read_error(json("not an object"));
  EXPECT_EQ(error.code, std::nullopt);
}

}  // namespace jsonrpc_test
