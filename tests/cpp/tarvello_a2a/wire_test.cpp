/*
 * Checks the translation between the a2a structs and the JSON of two protocol dialects, V0_3 and
 * V1_0. Encoding is told which dialect to write, while decoding takes no dialect and has to tell
 * the spelling from the JSON itself. The stages of a reply are tested apart: reading the text,
 * checking the RPC envelope, and turning the payload into a task, stream event or agent card. Each
 * test builds its own input, so no state is shared and their order does not matter.
 */
#include "engine/a2a/wire.h"

#include <gtest/gtest.h>

#include "engine/a2a/errors.h"

namespace wire_test {

namespace a2a = tarvello::a2a;
namespace wire = tarvello::a2a::wire;
using tarvello::json;

TEST(A2aWire, MethodNamesAndVersionHeaderPerDialect) {
  EXPECT_STREQ(wire::method_name(a2a::WireDialect::V0_3, wire::Method::SendStreamingMessage), "message/stream");
  EXPECT_STREQ(wire::method_name(a2a::WireDialect::V1_0, wire::Method::CancelTask), "CancelTask");
  EXPECT_STREQ(wire::version_header(a2a::WireDialect::V1_0), "1.0");
}

TEST(A2aWire, SendParamsFollowTheDialect) {
  a2a::MessageSendParams params;
  params.message.message_id = "m";
  params.message.parts = {a2a::Part::text_part("hi")};
  // The configuration is optional, so emplace() has to create it before a field can be set. V0_3
  // sends this flag unchanged, while V1_0 sends its inverse: blocking false becomes
  // returnImmediately true.
  params.configuration.emplace().blocking = false;
  json v03 = wire::encode_send_params(params, a2a::WireDialect::V0_3, "tenant");
  EXPECT_EQ(v03["message"]["role"], "user");
  EXPECT_EQ(v03["message"]["parts"][0], (json{{"kind", "text"}, {"text", "hi"}}));
  EXPECT_EQ(v03["configuration"]["blocking"], false);
  // The tenant argument was passed here too; only the V1_0 encoding below writes it.
  EXPECT_FALSE(v03.contains("tenant"));
  json v10 = wire::encode_send_params(params, a2a::WireDialect::V1_0, "tenant");
  EXPECT_EQ(v10["message"]["role"], "ROLE_USER");
  EXPECT_EQ(v10["message"]["parts"][0], (json{{"text", "hi"}}));
  EXPECT_EQ(v10["configuration"]["returnImmediately"], true);
  EXPECT_EQ(v10["tenant"], "tenant");
  // A negative history length is refused while encoding, so it ends in an exception and not in a
  // request.
  params.configuration->history_length = -1;
  EXPECT_THROW(wire::encode_send_params(params, a2a::WireDialect::V1_0, ""), std::invalid_argument);
}

TEST(A2aWire, DecodesEitherSpelling) {
  json v10 = json::parse(R"({"task": {"id": "t", "status": {"state": "TASK_STATE_INPUT_REQUIRED"},
    "artifacts": [{"artifactId": "a", "parts": [{"url": "http://x/f", "filename": "f", "mediaType": "text/plain"},
                                               {"data": {"k": 1}}]}]}})");
  a2a::Task task = wire::decode_send_result(v10);
  EXPECT_EQ(task.status.state, a2a::TaskState::InputRequired);
  // A V1_0 part has no kind member, so the kind follows from which member is present: url gives
  // "file", data gives "data".
  EXPECT_EQ(task.artifacts[0].parts[0].kind, "file");
  // The V1_0 names are mapped to uri, name and mimeType, so callers read one form whichever
  // dialect the agent spoke.
  EXPECT_EQ(task.artifacts[0].parts[0].file, (json{{"uri", "http://x/f"}, {"name", "f"}, {"mimeType", "text/plain"}}));
  EXPECT_EQ(task.artifacts[0].parts[1].kind, "data");

  json message = json::parse(R"({"kind": "message", "messageId": "r", "role": "agent", "contextId": "c",
    "parts": [{"kind": "text", "text": "yo"}]})");
  // A reply may be a bare message with no task. It is wrapped in a completed task that takes over
  // the context id and carries the message in its status.
  a2a::Task wrapped = wire::decode_send_result(message);
  EXPECT_EQ(wrapped.status.state, a2a::TaskState::Completed);
  EXPECT_EQ(wrapped.context_id, "c");
  ASSERT_TRUE(wrapped.status.message);
  EXPECT_EQ(wrapped.status.message->role, a2a::Role::Agent);

  a2a::StreamEvent update = wire::decode_stream_result(
      json::parse(R"({"statusUpdate": {"taskId": "t", "status": {"state": "TASK_STATE_COMPLETED"}}})"));
  EXPECT_EQ(update.type, a2a::StreamEvent::Type::StatusUpdate);
  // The JSON has no final flag, so finality has to come from the completed state.
  EXPECT_TRUE(update.is_final());
  EXPECT_THROW(wire::decode_stream_result(json::parse(R"({"kind": "what"})")), std::runtime_error);
  // The JSON library's own type_error does not derive from std::runtime_error, so a wrongly typed
  // id must be checked or translated before it reaches the caller.
  EXPECT_THROW(wire::decode_task(json::parse(R"({"id": 5})")), std::runtime_error);
}

TEST(A2aWire, RpcErrorsAndLimits) {
  try {
    wire::rpc_result(json::parse(R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32001, "message": "gone"}})"));
    FAIL() << "no error";
  } catch (const a2a::A2ARpcError& e) {
    EXPECT_EQ(e.code(), -32001);
    EXPECT_NE(std::string(e.what()).find("gone"), std::string::npos);
  }
  // 4294967296 is 2^32, which would become 0 if it were narrowed to 32 bits.
  EXPECT_THROW(wire::rpc_result(json::parse(R"({"error": {"code": 4294967296}})")), std::runtime_error);
  EXPECT_THROW(wire::rpc_result(json::parse(R"({"jsonrpc": "2.0"})")), std::runtime_error);
  EXPECT_THROW(wire::parse(std::string(200, '[') + std::string(200, ']'), "reply"), std::runtime_error);
  // Brackets inside a string are text, so they must not count towards the nesting limit that the
  // 200 real levels above exceed.
  EXPECT_NO_THROW(wire::parse(R"({"a": "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})", "reply"));
  EXPECT_THROW(wire::parse("{nope", "reply"), std::runtime_error);
  // The explicit length 10 covers "{}", the NUL and "garbage". Without it the string would end at
  // the NUL and hold only the valid "{}".
  EXPECT_THROW(wire::parse(std::string("{}\0garbage", 10), "reply"), std::runtime_error);
}

TEST(A2aWire, RepliesAnswerTheirOwnRequest) {
  auto reply = [](const char* text) { return json::parse(text); };
  EXPECT_EQ(wire::rpc_result(reply(R"({"jsonrpc": "2.0", "id": 7, "result": 1})"), 7), json(1));
  EXPECT_THROW(wire::rpc_result(reply(R"({"jsonrpc": "2.0", "id": 8, "result": 1})"), 7), std::runtime_error);
  // The id must match in type as well as value: the text "7" does not answer request number 7.
  EXPECT_THROW(wire::rpc_result(reply(R"({"jsonrpc": "2.0", "id": "7", "result": 1})"), 7), std::runtime_error);
  EXPECT_THROW(wire::rpc_result(reply(R"({"jsonrpc": "2.0", "result": 1})"), 7), std::runtime_error);
  EXPECT_THROW(wire::rpc_result(reply(R"({"id": 7, "result": 1})"), 7), std::runtime_error);
  EXPECT_THROW(wire::rpc_result(reply(R"({"jsonrpc": "1.0", "id": 7, "result": 1})"), 7), std::runtime_error);
  // An error about a request the agent could not read has a null id.
  EXPECT_THROW(wire::rpc_result(reply(R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32700}})"), 7),
               a2a::A2ARpcError);
}

TEST(A2aWire, EchoedSecretsLeaveNoPieceInTheMessage) {
  ovra::transport::Secrets secrets;
  secrets.add_header_value("Bearer tok-0123456789");
  // Past the cut of a long text, and quoted without its scheme.
  std::string text = std::string(1020, 'x') + "tok-0123456789 and Bearer tok-0123456789";
  try {
    wire::rpc_result(json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", 1}, {"message", text}}}}, 1, &secrets);
    FAIL() << "no error";
  } catch (const a2a::A2ARpcError& e) {
    // Searching for the first four characters, not the whole token, also catches a token that was
    // cut short.
    EXPECT_EQ(std::string(e.what()).find("tok-"), std::string::npos);
  }
}

TEST(A2aWire, CardOfEitherVersion) {
  a2a::AgentCard v03 = wire::decode_agent_card(json::parse(
      R"({"name": "n", "url": "http://a/rpc", "protocolVersion": "0.3.0", "skills": [{"id": "s1"}, {"id": "s2"}],
          "additionalInterfaces": [{"url": "http://a/grpc", "transport": "GRPC"}]})"));
  // The card's own url counts as the first interface and the additional one follows, giving 1 + 1
  // = 2.
  ASSERT_EQ(v03.supported_interfaces.size(), 2u);
  // The main url names no transport, so its binding falls back to JSONRPC.
  EXPECT_EQ(v03.supported_interfaces[0].protocol_binding, "JSONRPC");
  EXPECT_EQ(v03.skills, (std::vector<std::string>{"s1", "s2"}));
  a2a::AgentCard v10 = wire::decode_agent_card(json::parse(
      R"({"name": "n", "supportedInterfaces": [{"url": "http://b/", "protocolBinding": "JSONRPC",
          "protocolVersion": "1.0", "tenant": "x"}], "capabilities": {"streaming": true, "extendedAgentCard": true}})"));
  // This card has no top-level url or protocolVersion; both are filled from its interface.
  EXPECT_EQ(v10.url, "http://b/");
  EXPECT_EQ(v10.protocol_version, "1.0");
  EXPECT_TRUE(v10.streaming && v10.extended_card);
  EXPECT_EQ(v10.supported_interfaces[0].tenant, "x");
}

}  // namespace wire_test
