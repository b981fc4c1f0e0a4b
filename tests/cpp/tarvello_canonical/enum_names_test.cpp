/*
 * Checks the name table of an enum declared outside the SDK, through two sets of lookups that
 * share it. Both agree on members, but outside the table the ovra functions report the miss in
 * their result while the canonical ones throw, with a message naming the type and the bad value.
 */
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/core/canonical/record_fields.h"
#include "sdk/core/enums.h"

namespace sample::nested {
enum class Shade : std::uint8_t { Light, Dark };
}  // namespace sample::nested

OVRA_ENUM_NAMES(sample::nested::Shade, "Light", "Dark")

namespace enum_names_test {

namespace {

using sample::nested::Shade;
using namespace tarvello;

// The table names its type without the namespaces it was spelled with.
static_assert(std::string_view(ovra::EnumNames<Shade>::type) == "Shade");
static_assert(std::string_view(ovra::EnumNames<ovra::Role>::type) == "Role");

TEST(EnumNames, MembersRoundTripInBothLookups) {
  for (Shade shade : {Shade::Light, Shade::Dark}) {
    std::string_view name = canonical::enum_name(shade);
    EXPECT_EQ(name, ovra::enum_name(shade));
    EXPECT_EQ(canonical::enum_from_name<Shade>(name), shade);
    EXPECT_EQ(ovra::enum_from_name<Shade>(name), shade);
  }
}

TEST(EnumNames, OutsideTheTableTheSdkAnswersEmptyAndRecordsRefuse) {
  // One past Dark, which is 1. The cast is well defined because the enum's underlying type is
  // fixed and holds 2.
  auto outside = static_cast<Shade>(2);
  EXPECT_FALSE(ovra::enum_valid(outside));
  EXPECT_EQ(ovra::enum_from_name<Shade>("Dim"), std::nullopt);

  struct Case {
    std::function<void()> call;
    std::string message;
  };
  for (const Case& c : {Case{[&] { canonical::enum_name(outside); }, "Shade value 2 is out of range"},
                        Case{[] { canonical::enum_from_name<Shade>("Dim"); }, "Shade has no member 'Dim'"}}) {
    try {
      c.call();
      // Does not leave the test, so the second case is still tried when the first is wrongly
      // accepted.
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace

}  // namespace enum_names_test
