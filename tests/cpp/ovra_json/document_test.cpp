#include <string>

#include <gtest/gtest.h>

#include "sdk/json/document.h"

namespace {

constexpr ovra::json::Limits kLimits{1048576, 64};

ovra::json::ParseResult parse(const std::string& text) { return ovra::json::parse(text, kLimits); }

ovra::json::ParseError::Code code_of(const std::string& text) {
  auto result = parse(text);
  EXPECT_TRUE(std::holds_alternative<ovra::json::ParseError>(result)) << text;
  return std::get<ovra::json::ParseError>(result).code;
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(SdkJson, KeepsMemberOrderAndDumpsCompactUtf8) {
  auto result = parse(R"({ "b": 1, "a": [true, null, "z\u00fc"], "c": -2.5 })");
  const auto& doc = std::get<ovra::json::Document>(result);
  EXPECT_TRUE(doc.root().is_object());
  EXPECT_EQ(doc.root().dump(), "{\"b\":1,\"a\":[true,null,\"z\xc3\xbc\"],\"c\":-2.5}");
}

TEST(SdkJson, DepthLimitCountsContainers) {
  EXPECT_TRUE(std::holds_alternative<ovra::json::Document>(parse(nested(64))));
  EXPECT_EQ(code_of(nested(65)), ovra::json::ParseError::Code::TooDeep);
  EXPECT_EQ(code_of(nested(100000)), ovra::json::ParseError::Code::TooDeep);
}

TEST(SdkJson, SizeLimitCountsBytes) {
  std::string at_limit = "\"" + std::string(1048574, 'x') + "\"";
  EXPECT_TRUE(std::holds_alternative<ovra::json::Document>(parse(at_limit)));
  EXPECT_EQ(code_of(at_limit + " "), ovra::json::ParseError::Code::TooLarge);
}

TEST(SdkJson, RefusesWhatLaxParsersAccept) {
  using Code = ovra::json::ParseError::Code;
  EXPECT_EQ(code_of(R"({"a":1,"a":2})"), Code::DuplicateKey);
  EXPECT_EQ(code_of("\"\xff\""), Code::InvalidUtf8);
  EXPECT_EQ(code_of("\"\\udc00\""), Code::InvalidUtf8);
  for (const char* text : {"", "[1,]", "/*c*/1", "1 2", "NaN", "01", "\xEF\xBB\xBF" "1",
                           "18446744073709551616", "1e999"})
    EXPECT_EQ(code_of(text), Code::Syntax) << text;
  // Duplicate names in different objects are fine.
  EXPECT_TRUE(std::holds_alternative<ovra::json::Document>(parse(R"([{"a":1},{"a":2}])")));
}

TEST(SdkJson, SharedDocumentsAreImmutableCopies) {
  auto doc = ovra::json::share(std::get<ovra::json::Document>(parse(R"({"k":[1,2]})")));
  auto copy = ovra::json::Document::copy_of(ovra::json::Value(doc->root().tree().at("k")));
  EXPECT_EQ(copy.root().dump(), "[1,2]");
}

}  // namespace
