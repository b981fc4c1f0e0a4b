/*
 * Tests the three ways of reading JSON against each other: parse() builds a Document or returns a
 * ParseError with a code and an offset, Reader gives a view that is empty on refusal, and Scanner
 * walks an object and picks out the values at given paths. The lists of good and bad texts largely
 * repeat from test to test, since the three must agree on what is valid. Reader and Scanner also
 * take texts with readable padding after the end, and those tests fill the padding with misleading
 * bytes to show that it is not taken for input.
 */
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "sdk/json/document.h"
#include "sdk/json/reader.h"

namespace document_test {

namespace {

constexpr ovra::json::Limits kLimits{1048576, 64};

ovra::json::ParseResult parse(const std::string& text) { return ovra::json::parse(text, kLimits); }

// A text that is accepted by mistake fails the expectation and then throws in std::get, so no
// made-up code is returned.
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
  // Far past the limit, the depth must still come back as an ordinary error and not exhaust the
  // stack.
  EXPECT_EQ(code_of(nested(100000)), ovra::json::ParseError::Code::TooDeep);
}

TEST(SdkJson, SizeLimitCountsBytes) {
  // 1048574 letters and two quotes make exactly 1048576 bytes; the space added below is mere
  // whitespace but still counts as one byte too many.
  std::string at_limit = "\"" + std::string(1048574, 'x') + "\"";
  EXPECT_TRUE(std::holds_alternative<ovra::json::Document>(parse(at_limit)));
  EXPECT_EQ(code_of(at_limit + " "), ovra::json::ParseError::Code::TooLarge);
}

TEST(SdkJson, RefusesWhatLaxParsersAccept) {
  using Code = ovra::json::ParseError::Code;
  EXPECT_EQ(code_of(R"({"a":1,"a":2})"), Code::DuplicateKey);
  EXPECT_EQ(code_of("\"\xff\""), Code::InvalidUtf8);
  // Plain ASCII in the source, but the escape names a low surrogate with no high one before it,
  // which no UTF-8 can express.
  EXPECT_EQ(code_of("\"\\udc00\""), Code::InvalidUtf8);
  // The byte order mark and the "1" are separate literals because a hex escape would take the
  // digit in. The last two numbers are 2^64, one past the largest unsigned 64-bit value, and one
  // beyond the range of a double.
  for (const char* text : {"", "[1,]", "/*c*/1", "1 2", "NaN", "01",
                           "\xEF\xBB\xBF"
                           "1",
                           "18446744073709551616", "1e999"})
    EXPECT_EQ(code_of(text), Code::Syntax) << text;
  // Duplicate names in different objects are fine.
  EXPECT_TRUE(std::holds_alternative<ovra::json::Document>(parse(R"([{"a":1},{"a":2}])")));
}

// Text a vendor sent keeps numbers no 64 bits (or no double) hold: the
// nearest double, an infinity; a number's neighbours, strings that look like
// numbers, and the offsets of later errors are untouched.
TEST(SdkJson, WideNumbersKeepTheText) {
  // The third member switches on the lenient treatment of numbers; with kLimits the same 2^64 is a
  // syntax error.
  constexpr ovra::json::Limits wide{1048576, 64, true};
  auto result = ovra::json::parse(
      R"({"big": 18446744073709551616, "neg": -9223372036854775809, "long": 12345678901234567890123,
          "huge": 1e309, "tiny": -1E400, "s": "1e309", "list": [1e999, 2, -0.5e-400]})",
      wide);
  ASSERT_TRUE(std::holds_alternative<ovra::json::Document>(result));
  const auto& tree = std::get<ovra::json::Document>(result).root().tree();
  EXPECT_EQ(tree["big"].get<double>(), 18446744073709551616.0);
  // One below the least signed 64-bit value; the nearest double is -2^63 itself.
  EXPECT_EQ(tree["neg"].get<double>(), -9223372036854775808.0);
  EXPECT_EQ(tree["long"].get<double>(), 12345678901234567890123.0);
  EXPECT_EQ(tree["huge"].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(tree["tiny"].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(tree["s"], "1e309");
  EXPECT_EQ(tree["list"][0].get<double>(), std::numeric_limits<double>::infinity());
  // Sits between two numbers that need the special treatment and must still be read as an ordinary
  // integer.
  EXPECT_TRUE(tree["list"][1].is_number_unsigned());
  EXPECT_EQ(tree["list"][2].get<double>(), 0.0);
  auto broken = ovra::json::parse("[1e309, 2,]", wide);
  ASSERT_TRUE(std::holds_alternative<ovra::json::ParseError>(broken));
  // The stray bracket is the eleventh byte of the text as given, so the wide number ahead of it
  // has not shifted the position.
  EXPECT_EQ(std::get<ovra::json::ParseError>(broken).offset, 11u);
}

// Valid texts take the fast reader: the tree must be the one the library's
// own parser builds, number kinds included.
TEST(SdkJson, ValidTextsGiveTheLibrarysOwnTree) {
  // The long integers are the edges of the 64-bit types: the largest signed value and the one
  // after it, the largest unsigned value, and the least signed one.
  for (const char* text : {"0",
                           "7",
                           "-7",
                           "9223372036854775807",
                           "9223372036854775808",
                           "18446744073709551615",
                           "-9223372036854775808",
                           "1.5",
                           "-2.5e-3",
                           "1e-400",
                           "1E5",
                           "123456789012345678901234567890.0",
                           "true",
                           "null",
                           "\"\"",
                           "\"\\u0000\\/\\n\"",
                           "\"\xf4\x8f\xbf\xbf\"",
                           "[]",
                           "{}",
                           " [ 1 , {\"a\" : [ ] } ] ",
                           R"({"z":1,"a":{"y":[1,2,{"x":null}]},"m":"\u00fc\ud83d\ude00"})"}) {
    auto result = parse(text);
    ASSERT_TRUE(std::holds_alternative<ovra::json::Document>(result)) << text;
    const auto& tree = std::get<ovra::json::Document>(result).root().tree();
    auto expected = ovra::json::Tree::parse(text);
    EXPECT_EQ(tree, expected) << text;
    EXPECT_EQ(tree.dump(), expected.dump()) << text;
    // Equality alone can hold between numbers of different kinds, as the "-0" check below relies
    // on. type() looks at the root, which is why bare numbers are in the list.
    EXPECT_EQ(tree.type(), expected.type()) << text;
  }
  // "-0" is a signed zero to the library and an unsigned one here: the same value.
  EXPECT_EQ(std::get<ovra::json::Document>(parse("-0")).root().tree(), ovra::json::Tree::parse("-0"));
  // Builds {"k0":0,"k1":1, and so on up to k4999, left open so that it can be closed as it is or
  // with a repeated name. The repeat, k4321, has hundreds of members between it and its first use.
  std::string many = "{";
  for (int i = 0; i < 5000; ++i) many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  EXPECT_TRUE(std::holds_alternative<ovra::json::Document>(parse(many + "}")));
  EXPECT_EQ(code_of(many + ",\"k4321\":0}"), ovra::json::ParseError::Code::DuplicateKey);
}

TEST(SdkJson, ReaderAcceptsWhatParseAccepts) {
  // One reader serves the whole test, so a refused text must not spoil the next read.
  ovra::json::Reader reader(kLimits);
  for (const char* text : {R"({"a":1,"a":2})", "\"\xff\"", "\"\\udc00\"", "", "[1,]", "1 2", "01",
                           "\xEF\xBB\xBF"
                           "1",
                           "18446744073709551616", "1e999"})
    EXPECT_FALSE(reader.read(text)) << text;
  EXPECT_FALSE(reader.read(nested(65)));
  EXPECT_TRUE(reader.read(nested(64)));
  // The text is 12 bytes with its quotes, over the limit of 8.
  EXPECT_FALSE(ovra::json::Reader({8, 64}).read("\"0123456789\""));

  std::string big = R"({"s":")" + std::string(100000, 'x') + R"(","n":null})";
  // A large text first, then a small one on the same reader: the view must show the second text
  // and nothing left of the first.
  ASSERT_TRUE(reader.read(big));
  auto view = reader.read(R"({"id":"c","list":[{"k":"v"}],"n":null,"i":3})");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->member("id").string(), "c");
  EXPECT_EQ(view->member("list").item(0).member("k").string(), "v");
  // Asking for what is not there never throws here: an index past the end, a missing name and a
  // member of a string give an empty view, and string() of a number gives "".
  EXPECT_FALSE(view->member("list").item(1));
  EXPECT_TRUE(view->member("n").is_null());
  EXPECT_TRUE(view->member("i").is_integer());
  EXPECT_FALSE(view->member("missing"));
  EXPECT_FALSE(view->member("id").member("x"));
  EXPECT_EQ(view->member("i").string(), "");
  EXPECT_EQ(ovra::json::Reader::document(view->member("list")).root().dump(), R"([{"k":"v"}])");
}

// The reader leaves NUL bytes to simdjson and may read a padded text where it
// lies: both must answer as parse() does.
TEST(SdkJson, ReaderRefusesNulAndReadsPaddedTextsInPlace) {
  ovra::json::Reader reader(kLimits);
  using namespace std::string_literals;
  // The s suffix keeps the length of each literal; as plain C strings they would end at the first
  // NUL.
  for (const std::string& text :
       {"\"a\0b\""s, "{}\0"s, "1\0"s, "[1,\0 2]"s, "\0{}"s, "{\"a\0\":1}"s, "null\0"s, "\"abc\"\0"s, " \0"s}) {
    EXPECT_TRUE(std::holds_alternative<ovra::json::ParseError>(parse(text)));
    EXPECT_FALSE(reader.read(text));
    // Here the padding is NUL as well, so the reader must tell a NUL inside the text from those
    // that follow it.
    std::string padded = text + std::string(ovra::json::Reader::kPadding, '\0');
    EXPECT_FALSE(reader.read(std::string_view(padded).substr(0, text.size()), ovra::json::Reader::kPadding));
  }
  // A padded text is read in place; the padding, whatever it holds, is not part of it.
  std::string value(300000, 'v');
  std::string text = R"({"s":")" + value + R"("})";
  std::string padded = text + "\"garbage" + std::string(ovra::json::Reader::kPadding, '}');
  auto view = reader.read(std::string_view(padded).substr(0, text.size()), ovra::json::Reader::kPadding);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->member("s").string(), value);
  // Leaves the closing brace out of the text though it still lies in memory right after it; a
  // reader that took it from there would wrongly accept.
  EXPECT_FALSE(reader.read(std::string_view(padded).substr(0, text.size() - 1), ovra::json::Reader::kPadding));
}

// The scanner walks a text without a tree: it must accept exactly the
// objects parse() accepts, padded or not, and find values only where asked.
TEST(SdkJson, ScannerAcceptsTheObjectsParseAccepts) {
  using namespace std::string_literals;
  using Scanner = ovra::json::Scanner;
  Scanner scanner(kLimits);
  // Each path is a list of steps and their number: the first finds member "a" of the top object,
  // the second l[1].k.
  const Scanner::Path paths[] = {{{Scanner::member("a")}, 1},
                                 {{Scanner::member("l"), Scanner::item(1), Scanner::member("k")}, 3}};
  Scanner::Found found[2];
  // Found texts point into the scanned bytes, so the text last scanned is
  // kept alive until the next scan.
  std::string scanned;
  // Scans one text with padding, then, if it has no backslash, again with that fact stated, and
  // last without padding; the answers must agree. Braces as padding would complete a text such as
  // "{" if the scanner took them for input.
  auto scans = [&](const std::string& text) {
    std::string padded = text + std::string(Scanner::kPadding, '}');
    bool in_padding = scanner.scan(std::string_view(padded).substr(0, text.size()), Scanner::kPadding, paths, found);
    scanned = text;
    if (text.find('\\') == std::string::npos) {
      // Told that the text holds no backslash, the scanner answers the same.
      bool told = scanner.scan(std::string_view(padded).substr(0, text.size()), Scanner::kPadding, paths, found, true);
      EXPECT_EQ(in_padding, told) << text;
    }
    // This scan comes last so that found points into scanned, which outlives the call, and not
    // into padded, which does not.
    bool plain = scanner.scan(scanned, 0, paths, found);
    EXPECT_EQ(in_padding, plain) << text;
    return plain;
  };
  for (const std::string& text : {R"({"a":1,"a":2})"s,
                                  R"({"a":1,"\u0061":2})"s,
                                  "{\"a\":\"\xff\"}"s,
                                  R"({"a":"\udc00"})"s,
                                  ""s,
                                  "{"s,
                                  R"({"a":[1,]})"s,
                                  R"({"a":1,})"s,
                                  R"({"a" 1})"s,
                                  R"({"a":1 "b":2})"s,
                                  R"({"a":01})"s,
                                  R"({"a":1.})"s,
                                  R"({"a":nul})"s,
                                  R"({"a":tru})"s,
                                  R"({"a":[1})"s,
                                  R"({"a":{}})"s + "}",
                                  "{} 1"s,
                                  "{}{}"s,
                                  "\xEF\xBB\xBF{}"s,
                                  R"({"a":18446744073709551616})"s,
                                  R"({"a":1e999})"s,
                                  "{\"a\":\"\t\"}"s,
                                  "{\"a\":\"x\0\"}"s,
                                  "{\"a\":1}\0"s,
                                  "{\"a\":\0}"s,
                                  R"({"a":"\x"})"s,
                                  R"({"a":/*c*/1})"s,
                                  "{\"l\":" + nested(64) + "}",
                                  "[]"s,
                                  "\"s\""s,
                                  "1"s})
    EXPECT_FALSE(scans(text)) << text;
  for (const std::string& text : {"{}"s, R"( { "a" : "x" , "b" : [ 1 , -2.5e-3 , true , false , null , {} ] } )"s,
                                  "{\"l\":" + nested(63) + "}", R"({"a":"\u00fc\ud83d\ude00"})"s})
    EXPECT_TRUE(scans(text)) << text;

  // The "a" inside "b" must not be taken for the one at the top, item(1) means the second element,
  // and the escaped quote comes back unescaped.
  ASSERT_TRUE(scans(R"({"l":[0,{"k":"v\"w"},{"k":"no"}],"a":"as is","b":{"a":"nested"}})"));
  EXPECT_EQ(found[0].kind, Scanner::Found::Kind::String);
  EXPECT_EQ(found[0].text, "as is");
  EXPECT_EQ(found[1].text, "v\"w");
  // A member named "1" does not satisfy the step item(1), so the second path is Absent. A null is
  // found, with a kind of its own, yet tests false.
  ASSERT_TRUE(scans(R"({"l":{"1":{"k":"x"}},"a":null})"));
  EXPECT_EQ(found[0].kind, Scanner::Found::Kind::Null);
  EXPECT_FALSE(found[0]);
  EXPECT_EQ(found[1].kind, Scanner::Found::Kind::Absent);
  ASSERT_TRUE(scans(R"({"a":[1]})"));
  EXPECT_EQ(found[0].kind, Scanner::Found::Kind::Other);

  // A large string is handed over where it lies in the text.
  std::string text = R"({"a":")" + std::string(300000, 'v') + R"("})";
  std::string padded = text + std::string(Scanner::kPadding, '\0');
  ASSERT_TRUE(scanner.scan(std::string_view(padded).substr(0, text.size()), Scanner::kPadding, paths, found));
  // {"a":" takes six bytes, so the value begins at offset 6; equal pointers prove that it was not
  // copied.
  EXPECT_EQ(found[0].text.data(), padded.data() + 6);
  EXPECT_EQ(found[0].text.size(), 300000u);
}

TEST(SdkJson, SharedDocumentsAreImmutableCopies) {
  auto doc = ovra::json::share(std::get<ovra::json::Document>(parse(R"({"k":[1,2]})")));
  // Takes a subtree of the shared document and makes a Document with that array as its root.
  auto copy = ovra::json::Document::copy_of(ovra::json::Value(doc->root().tree().at("k")));
  EXPECT_EQ(copy.root().dump(), "[1,2]");
}

}  // namespace

}  // namespace document_test
