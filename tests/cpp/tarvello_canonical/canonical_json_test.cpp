/*
 * Pins down the canonical JSON text and the digests taken over it. Writing gives one fixed
 * spelling for a value, reading accepts that spelling alone, and a digest of a value is the digest
 * of its written text. The cases sit at the edges: number formats, invalid UTF-8, nesting depth
 * and cuts inside a character.
 */
#include "engine/core/canonical/canonical_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace canonical_json_test {

using tarvello::json;
namespace canonical = tarvello::canonical;

TEST(CanonicalJson, WritesSortedCompactText) {
  // Members come in unsorted and with spaces. The empty name sorts first, and "z" goes before "é"
  // because byte 0x7A is below 0xC3.
  json value = json::parse(R"({"b": [1, -2, 3.5, true, null], "a": {"z": "x", "é": "\u0001\n\"\\"}, "": 0})");
  EXPECT_EQ(canonical::write(value), R"({"":0,"a":{"z":"x","é":"\u0001\n\"\\"},"b":[1,-2,3.5,true,null]})");
}

TEST(CanonicalJson, WritesDoublesAsPythonReprDoes) {
  // The pairs straddle the switches to exponent form: 1e15 is written out but 1e16 is not, and
  // 0.0001 is but 0.00001 is not. Whole values keep ".0", so they read back as doubles.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {0.1, "0.1"},
      {123456789012345678.0, "1.2345678901234568e+17"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(canonical::write(json(value)), text) << text;
  EXPECT_THROW(canonical::write(json(std::numeric_limits<double>::quiet_NaN())), std::invalid_argument);
  EXPECT_THROW(canonical::write(json(std::numeric_limits<double>::infinity())), std::invalid_argument);
}

TEST(CanonicalJson, RefusesTextThatIsNotUtf8AndSaysWhere) {
  json value = {{"outer", {{"list", {"ok", std::string("\xC0\xAF")}}}}};
  try {
    canonical::write(value);
    FAIL() << "written";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("outer.list[1]"), std::string::npos) << e.what();
  }
  // In order: an encoded surrogate, a code point above U+10FFFF, an overlong form, and a lead byte
  // with nothing after it.
  for (const char* bad : {"\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE0\x80\xAF", "\xC3"})
    EXPECT_FALSE(canonical::is_utf8(bad)) << bad;
  EXPECT_TRUE(canonical::is_utf8("caf\xC3\xA9 \xF0\x9F\x99\x82"));
}

TEST(CanonicalJson, ReadsOnlyCanonicalText) {
  EXPECT_EQ(canonical::read(R"({"a":1,"b":[2]})"), json::parse(R"({"a":1,"b":[2]})"));
  // All but "nul" are valid JSON or differ only in spelling: member order, a space, a repeated
  // name, a trailing zero, a capital E, an escape for a plain letter.
  for (const char* bad :
       {R"({"b":1,"a":2})", R"({"a": 1})", R"({"a":1,"a":2})", "1.50", "1E3", " 1", "nul", "\"\\u0041\""})
    EXPECT_THROW(canonical::read(bad), std::invalid_argument) << bad;
  // The brackets balance, so one level too many is the only thing wrong with this text.
  std::string deep(canonical::kMaxDepth + 1, '[');
  deep += std::string(canonical::kMaxDepth + 1, ']');
  EXPECT_THROW(canonical::read(deep), std::invalid_argument);
}

TEST(CanonicalJson, DigestIsPrefixedSha256) {
  EXPECT_EQ(canonical::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(canonical::digest(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(canonical::digest_of(json::parse(R"({"b":1,"a":2})")), canonical::digest(R"({"a":2,"b":1})"));
}

TEST(CanonicalJson, DigestOfPartsAndUtf8Prefix) {
  EXPECT_EQ(canonical::sha256_hex({"a", "", "bc"}), canonical::sha256_hex("abc"));
  EXPECT_EQ(canonical::sha256_hex({"x", std::string_view("\0", 1), "y"}),
            canonical::sha256_hex(std::string("x\0y", 3)));
  const std::string text = "caf\xC3\xA9!";
  // The é takes bytes 3 and 4, so a limit of 4 would split it and the prefix falls back to 3
  // bytes; a limit of 5 takes it whole.
  EXPECT_EQ(canonical::utf8_prefix(text, 4), "caf");
  EXPECT_EQ(canonical::utf8_prefix(text, 5), "caf\xC3\xA9");
  EXPECT_EQ(canonical::utf8_prefix(text, 99), text);
  EXPECT_EQ(canonical::utf8_prefix("\xF0\x9F\x99\x82", 3), "");
}

}  // namespace canonical_json_test
