/*
 * Checks the conversion of outcomes and messages to and from JSON: an outcome must survive being
 * written and read again, malformed JSON must throw DecodeError, and a string that is not UTF-8
 * must throw EncodeError on the way out.
 */
#include <gtest/gtest.h>

#include "sdk/codecs/value_codec.h"

namespace value_codec_test {

namespace {

using ovra::codecs::Tree;

TEST(ValueCodec, OutcomeRoundTripIsStable) {
  const char* text = R"({"failure":{"error":{"kind":"Overloaded","retry_after_ms":250},
    "partial":{"messages":[{"id":"m","role":"User","parts":[{"type":"text","value":"hi"},
    {"type":"tool_call","id":"c","name":"f","input":{"x":1}}]}],"stop":{"kind":"MaxTokens"}}}})";
  auto outcome = ovra::codecs::outcome_from_json(ovra::codecs::from_text(text));
  const auto& failure = std::get<ovra::Failure>(outcome);
  EXPECT_EQ(failure.error.kind, ovra::ErrorKind::Overloaded);
  EXPECT_EQ(failure.error.retry_after_ms, 250);
  ASSERT_EQ(failure.partial.messages.size(), 1u);
  const auto& call = std::get<ovra::ToolCall>(failure.partial.messages[0].parts[1]);
  EXPECT_EQ(call.input->root().dump(), R"({"x":1})");
  // Compares two encodings with each other rather than with the input, so members the encoder may
  // write differently from the text above do not matter.
  Tree first = ovra::codecs::outcome_to_json(outcome);
  Tree second = ovra::codecs::outcome_to_json(ovra::codecs::outcome_from_json(first));
  EXPECT_EQ(first, second);
}

TEST(ValueCodec, RefusesMalformedInput) {
  // In order: neither member, both members, an unknown member, an unknown stop kind, a status of
  // 2^32, which 32 bits cannot hold, and a negative count.
  for (const char* text :
       {R"({})", R"({"completion":{},"failure":{}})", R"({"completion":{"colour":1}})",
        R"({"completion":{"stop":{"kind":"Sleepy"}}})", R"({"failure":{"error":{"http_status":4294967296}}})",
        R"({"completion":{"usage":{"total":{"value":-1}}}})"})
    EXPECT_THROW(ovra::codecs::outcome_from_json(ovra::codecs::from_text(text)), ovra::codecs::DecodeError) << text;
}

TEST(ValueCodec, RefusesStringsThatAreNotUtf8) {
  ovra::Message message;
  message.parts.emplace_back(ovra::Text{"\xff"});
  EXPECT_THROW(ovra::codecs::to_text(ovra::codecs::message_to_json(message)), ovra::codecs::EncodeError);
}

}  // namespace

}  // namespace value_codec_test
