#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/base/json_members.h"
#include "engine/core/base/json_parse.h"

namespace json_helpers_test {

using tarvello::json;
using tarvello::MemberFault;
using tarvello::NullMember;

namespace {

// The fault a reading met, as the exception a reader would throw.
struct Refused {
  std::string key;
  MemberFault fault;
};
Refused refuse(const char* key, MemberFault fault) { return Refused{key, fault}; }

template <class T>
std::optional<MemberFault> fault_of(const json& object, NullMember null = NullMember::Absent) {
  try {
    (void)tarvello::required_member<T>(object, "m", refuse, null);
    return std::nullopt;
  } catch (const Refused& r) {
    EXPECT_EQ(r.key, "m");
    return r.fault;
  }
}

}  // namespace

TEST(JsonMembers, EachTypeRuleNamesItsFault) {
  const json huge = json(std::uint64_t(1) << 63);
  EXPECT_EQ(fault_of<std::string>(json{{"m", "x"}}), std::nullopt);
  EXPECT_EQ(fault_of<std::string>(json{{"m", 1}}), MemberFault::NotText);
  EXPECT_EQ(fault_of<std::string>(json::object()), MemberFault::Missing);
  EXPECT_EQ(fault_of<std::string>(json{{"m", nullptr}}), MemberFault::Missing);
  EXPECT_EQ(fault_of<std::string>(json{{"m", nullptr}}, NullMember::Present), MemberFault::NotText);
  EXPECT_EQ(fault_of<std::string>(json::array()), MemberFault::Missing);
  EXPECT_EQ(fault_of<bool>(json{{"m", 0}}), MemberFault::NotFlag);
  EXPECT_EQ(fault_of<std::uint64_t>(json{{"m", huge}}), std::nullopt);
  EXPECT_EQ(fault_of<std::uint64_t>(json{{"m", -1}}), MemberFault::NotCount);
  EXPECT_EQ(fault_of<std::uint64_t>(json{{"m", 1.0}}), MemberFault::NotCount);
  EXPECT_EQ(fault_of<double>(json{{"m", -1}}), std::nullopt);
  EXPECT_EQ(fault_of<double>(json{{"m", "1"}}), MemberFault::NotNumber);
  EXPECT_EQ(fault_of<std::vector<std::string>>(json{{"m", json::array({"a", "b"})}}), std::nullopt);
  EXPECT_EQ(fault_of<std::vector<std::string>>(json{{"m", "a"}}), MemberFault::NotList);
  EXPECT_EQ(fault_of<std::vector<std::string>>(json{{"m", json::array({"a", 1})}}), MemberFault::NotTextItem);
}

TEST(JsonParse, TheLimitCountsContainerLevels) {
  auto nested = [](std::size_t levels, const std::string& inner) {
    return std::string(levels, '[') + inner + std::string(levels, ']');
  };
  EXPECT_NO_THROW(tarvello::parse_json(nested(4, ""), 4));
  EXPECT_NO_THROW(tarvello::parse_json(nested(4, "1"), 4));
  EXPECT_NO_THROW(tarvello::parse_json(nested(4, R"("[[[[")"), 4));  // brackets in a string are text
  EXPECT_THROW(tarvello::parse_json(nested(5, ""), 4), tarvello::JsonTooDeep);
  EXPECT_THROW(tarvello::parse_json(R"([{"a": [{}]}])", 3), tarvello::JsonTooDeep);
  EXPECT_THROW(tarvello::parse_json("[1,", 4), json::parse_error);
  // Whichever fault comes first in the text is the one reported.
  EXPECT_THROW(tarvello::parse_json("x" + nested(5, ""), 4), json::parse_error);
  EXPECT_THROW(tarvello::parse_json(nested(5, "") + "x", 4), tarvello::JsonTooDeep);
}

namespace {

// An object of n members "k0".."k(n-1)", then each of `again` given once more.
std::string wide_text(int n, const std::vector<int>& again = {}) {
  std::string text = "{";
  auto add = [&](int i, int value) {
    if (text.size() > 1) text += ',';
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(value);
  };
  for (int i = 0; i < n; ++i) add(i, i);
  for (int i : again) add(i, -i - 1);
  return text + "}";
}

}  // namespace

TEST(JsonParse, ReadsAsTheLibraryDoesInOrderWithRepeatedNamesFolded) {
  // A repeated name keeps its first place and takes its last value, in
  // objects checked pair by pair and through a hash set alike.
  const std::vector<std::string> texts = {
      R"({"b": 1, "a": [true, null, 2.5, "é✓"], "c": {"z": {}, "y": []}})",
      R"({"a": 1, "b": 2, "a": 3})",
      R"([{"a": 1, "a": {"x": 1}, "b": 2}, {"a": {"x": 1, "x": 2}}])",
      R"({"a member name longer than sixteen bytes": 1, "a member name longer than sixteen bytes": 2})",
      wide_text(40, {0, 39, 17, 0}),
      wide_text(3000, {2999, 5}),
      R"("a bare text")",
      "-12",
  };
  for (const std::string& text : texts) {
    const json ours = tarvello::parse_json(text);
    const json theirs = json::parse(text);
    EXPECT_EQ(ours.dump(), theirs.dump()) << text.substr(0, 80);
    EXPECT_EQ(tarvello::parse_cbor(json::to_cbor(theirs)).dump(), theirs.dump()) << text.substr(0, 80);
  }
  EXPECT_THROW(tarvello::parse_cbor({0xa1, 0x61}), json::parse_error);  // a map cut short
}

TEST(JsonParse, AWideObjectCostsWhatItsTextDoes) {
  // Found by a scan of the members before it, each of 100k names took
  // minutes in all; read once and checked once, a fraction of a second.
  // Measured against an array of the same names as texts, which no name
  // check touches, so a sanitizer or debug build moves both alike.
  const std::string text = wide_text(100000, {12345});
  std::string array_text = "[";
  for (int i = 0; i < 100001; ++i) array_text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\"";
  array_text += "]";
  auto start = std::chrono::steady_clock::now();
  const json array = tarvello::parse_json(array_text);
  const json array_from_cbor = tarvello::parse_cbor(json::to_cbor(array));
  const auto array_time = std::chrono::steady_clock::now() - start;
  start = std::chrono::steady_clock::now();
  const json read = tarvello::parse_json(text);
  const json from_cbor = tarvello::parse_cbor(json::to_cbor(read));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20 * array_time + std::chrono::seconds(1));
  ASSERT_EQ(read.size(), 100000u);
  EXPECT_EQ(read.at("k12345"), -12346);
  EXPECT_EQ(read.get_ref<const json::object_t&>().back().first, "k99999");
  EXPECT_EQ(from_cbor, read);
}

}  // namespace json_helpers_test
