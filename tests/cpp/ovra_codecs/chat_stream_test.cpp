// Chat stream events: most are read in place, the others through the tree;
// both ways must give the same completion, and refused texts the same errors.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sdk/codecs/completion_builder.h"
#include "sdk/codecs/family_codec.h"

namespace chat_stream_test {

namespace {

using namespace ovra;

struct Decoded {
  Completion completion;
  std::vector<std::string> seals;  // snapshots of the part seals, in order
};

// Runs a whole stream through a new decoder and builder and requires that the decoder saw its end.
// The tail goes after each JSON event but not after "[DONE]", which is a bare marker and no JSON.
Decoded decode(const std::vector<std::string>& events, const std::string& tail = "") {
  Decoded out;
  codecs::CompletionBuilder builder([&](const StreamEvent& e) {
    // A seal without a snapshot is logged as "?", which no expected list holds, so it cannot pass
    // unnoticed.
    if (const auto* seal = std::get_if<PartSeal>(&e)) out.seals.emplace_back(seal->snapshot.value_or("?"));
  });
  std::map<std::string, StopKind> stops{{"stop", StopKind::EndTurn}};
  auto decoder = codecs::make_decoder("openai.chat", builder, stops, 1 << 20, 64);
  for (const auto& data : events) decoder->event("message", data == "[DONE]" ? data : data + tail);
  EXPECT_TRUE(decoder->finished());
  out.completion = builder.take_completion({});
  return out;
}

// Whitespace after each event's JSON (the parameter: how much) makes it large
// enough to be scanned rather than read through the reader's tree; both ways
// must decode alike.
class ChatStream : public ::testing::TestWithParam<std::size_t> {
 protected:
  std::string tail() const { return std::string(GetParam(), ' '); }
};

// Mixes events that add content with ones that must add nothing: empty choices, a null delta, an
// array at the top and an object with just another id. The message keeps "c1", and the content
// makes four parts because the refusal splits the text in two.
TEST_P(ChatStream, InPlaceAndTreeEventsBuildOneCompletion) {
  auto d = decode(
      {
          R"({"id":"c1","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
          R"({"id":"c1","choices":[{"delta":{"content":"Hel"}}],"usage":null})",
          R"({"choices":[{"delta":{"content":"lo \u00e9\ud83d\ude00","refusal":null,"tool_calls":null}}]})",
          R"({"choices":[{"delta":{"refusal":"no"}}]})",
          R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})",
          R"({"choices":[{"delta":{"content":"y","tool_calls":[{"index":0,"id":"t1","function":{"name":"f","arguments":"{\"a\""}}]}}]})",
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]}}]})",
          R"({"choices":[]})",
          R"({"choices":[{"delta":null}]})",
          R"([1])",
          R"({"id":"other"})",
          R"({"choices":[{"delta":{},"finish_reason":"stop"}]})",
          "[DONE]",
      },
      tail());
  const Completion& c = d.completion;
  ASSERT_EQ(c.messages.size(), 1u);
  EXPECT_EQ(c.messages[0].id, "c1");
  const auto& parts = c.messages[0].parts;
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(std::get<Text>(parts[0]).value, "Hello \xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(std::get<Refusal>(parts[1]).text, "no");
  EXPECT_EQ(std::get<Text>(parts[2]).value, "xy");
  // The argument text arrives in two pieces, {"a" and :1}, neither of them valid JSON alone; they
  // are parsed once joined.
  EXPECT_EQ(std::get<ToolCall>(parts[3]).input->root().dump(), R"({"a":1})");
  EXPECT_EQ(d.seals, (std::vector<std::string>{"Hello \xc3\xa9\xf0\x9f\x98\x80", "no", "xy", R"({"a":1})"}));
  EXPECT_EQ(c.stop.raw, "stop");
  // The stops map turns "stop" into EndTurn, yet the kind expected for this completion, which
  // holds a tool call, is ToolUse; the raw reason stays as sent.
  EXPECT_EQ(c.stop.kind, StopKind::ToolUse);
  ASSERT_TRUE(c.usage.input_total && c.usage.output_total);
  EXPECT_EQ(c.usage.input_total->value, 3u);
  EXPECT_EQ(c.usage.output_total->value, 4u);
}

TEST_P(ChatStream, RefusedEventsKeepTheStrictParsersErrors) {
  struct Case {
    const char* data;
    ErrorKind kind;
    const char* says;
  };
  // One level more than the 64 passed to make_decoder.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  for (Case c :
       {Case{R"({"choices":[],"choices":[]})", ErrorKind::ProtocolCorrupt, "a duplicate member name"},
        Case{R"({"choices":[{"delta":{"content":"\ud800"}}]})", ErrorKind::ProtocolCorrupt, "invalid UTF-8"},
        Case{"{\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}", ErrorKind::ProtocolCorrupt, "invalid UTF-8"},
        Case{R"({"choices":[{"delta":{"content":"a"}}],})", ErrorKind::ProtocolCorrupt, "invalid syntax"},
        Case{nullptr, ErrorKind::ResourceLimit, "nested too deeply"}}) {
    // The null entry stands for the deep text, which is built at run time; deep outlives the loop,
    // so the pointer stays valid.
    if (!c.data) c.data = deep.c_str();
    codecs::CompletionBuilder builder(nullptr);
    auto decoder = codecs::make_decoder("openai.chat", builder, {}, 1 << 20, 64);
    // A good event first, so that the bad one arrives in the middle of a stream with text already
    // begun.
    decoder->event("message", R"({"choices":[{"delta":{"content":"ok"}}]})");
    try {
      decoder->event("message", c.data + tail());
      ADD_FAILURE() << "accepted " << c.data;
    } catch (const codecs::WireError& e) {
      EXPECT_EQ(e.kind, c.kind) << c.data;
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST_P(ChatStream, VendorErrorEventIsReported) {
  codecs::CompletionBuilder builder(nullptr);
  auto decoder = codecs::make_decoder("openai.chat", builder, {}, 1 << 20, 64);
  decoder->event("message", R"({"choices":[{"delta":{"content":"ok"}}]})");
  // An error object sent by the vendor is no decoding failure: event() returns normally and the
  // error is kept for vendor_error(), its kind drawn from the code and its text from the message.
  decoder->event("message", R"({"error":{"message":"slow down","code":"rate_limit_exceeded"}})" + tail());
  ASSERT_TRUE(decoder->vendor_error());
  EXPECT_EQ(decoder->vendor_error()->kind, ErrorKind::RateLimited);
  EXPECT_EQ(decoder->vendor_error()->safe_message, "slow down");
}

INSTANTIATE_TEST_SUITE_P(SmallAndLarge, ChatStream, ::testing::Values(0, 20000));

}  // namespace

}  // namespace chat_stream_test
