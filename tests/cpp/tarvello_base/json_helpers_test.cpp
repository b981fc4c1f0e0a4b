#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/base/json_members.h"
#include "engine/core/base/json_parse.h"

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
