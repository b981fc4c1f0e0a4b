// Merge and charge rules of the usage accumulator, on a usage record shaped
// like the provider SDK's.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/base/usage_accumulator.h"

namespace usage_accumulator_test {

namespace sdk {
enum class Evidence : std::int32_t { Reported = 0, Derived = 1 };
// The values 0 to 2 index the name table in stage_case_name, so a change of order here needs the
// same change there.
enum class UsageStage : std::int32_t { Missing = 0, Partial = 1, Final = 2 };
enum class UsageQuality : std::int32_t { Consistent = 0, Inconsistent = 1 };
struct Count {
  std::uint64_t value = 0;
  Evidence evidence = Evidence::Reported;
};
struct UsageConflict {
  std::string counter;
  std::string detail;
};
struct Usage {
  // An empty counter means it was not reported, which the rules treat differently from a reported
  // zero.
  std::optional<Count> input_total, output_total, total, provider_reported_total, input_uncached, cache_read,
      cache_write, reasoning;
  std::map<std::string, Count> extra;
  UsageStage stage = UsageStage::Missing;
  UsageQuality quality = UsageQuality::Consistent;
  std::vector<UsageConflict> conflicts;
};
}  // namespace sdk

namespace {

using Accumulator = tarvello::BasicUsageAccumulator<sdk::Usage>;
using sdk::Count;
using sdk::Evidence;
using sdk::Usage;
using sdk::UsageQuality;
using sdk::UsageStage;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Inputs are marked Reported, so a Derived mark in a result shows that the accumulator summed the
// value.
std::optional<Count> n(std::uint64_t v) { return Count{v, Evidence::Reported}; }
constexpr std::optional<Count> none = std::nullopt;

// The defaults describe a report fit to be charged, Final and Consistent, so each case spells out
// only what departs from that.
Usage report(std::optional<Count> in, std::optional<Count> out, std::optional<Count> total = none,
             std::optional<Count> provider_total = none, UsageStage stage = UsageStage::Final,
             UsageQuality quality = UsageQuality::Consistent) {
  Usage u;
  u.input_total = in;
  u.output_total = out;
  u.total = total;
  u.provider_reported_total = provider_total;
  u.stage = stage;
  u.quality = quality;
  return u;
}

struct ChargeCase {
  // This becomes part of the test's name, so it must be unique in the table and use only letters,
  // digits and underscores.
  const char* name;
  Usage report;
  std::uint64_t charged;
};

class Charge : public ::testing::TestWithParam<ChargeCase> {};

// The charge is the largest of input plus output, the total and the provider's total. It is zero
// if the report is not final or not consistent, lacks input or output, overflows when summed, or
// states a total below the sum.
TEST_P(Charge, AddChargesOnlyAgreeingFinalReports) {
  Accumulator acc;
  acc.add(GetParam().report);
  EXPECT_EQ(acc.authority_snapshot().charged, GetParam().charged);
  EXPECT_TRUE(acc.authority_snapshot().has_report);  // merged whether charged or not
}

// With input 10 and output 5 the sum is 15. Totals of 20 and 25 raise the charge to 25, whereas a
// total of 12 contradicts the sum and charges nothing. At the upper limit, (kMax - 1) + 1 still
// fits and is charged in full, while kMax + 1 overflows and charges 0.
INSTANTIATE_TEST_SUITE_P(
    Rules, Charge,
    ::testing::Values(ChargeCase{"input_plus_output", report(n(10), n(5)), 15},
                      ChargeCase{"total_above_sum", report(n(10), n(5), n(20)), 20},
                      ChargeCase{"provider_total_largest", report(n(10), n(5), n(20), n(25)), 25},
                      ChargeCase{"total_equal_to_sum", report(n(10), n(5), n(15)), 15},
                      ChargeCase{"total_below_sum", report(n(10), n(5), n(12)), 0},
                      ChargeCase{"provider_total_below_sum", report(n(10), n(5), none, n(14)), 0},
                      ChargeCase{"partial_stage", report(n(10), n(5), none, none, UsageStage::Partial), 0},
                      ChargeCase{"missing_stage", report(n(10), n(5), none, none, UsageStage::Missing), 0},
                      ChargeCase{"inconsistent",
                                 report(n(10), n(5), none, none, UsageStage::Final, UsageQuality::Inconsistent), 0},
                      ChargeCase{"no_input", report(none, n(5), n(5)), 0},
                      ChargeCase{"no_output", report(n(5), none, n(5)), 0},
                      ChargeCase{"sum_overflows", report(n(kMax), n(1)), 0},
                      ChargeCase{"sum_at_max", report(n(kMax - 1), n(1)), kMax}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(UsageAccumulator, FreshAccumulatorHasNothing) {
  Accumulator acc;
  Usage snap = acc.snapshot();
  EXPECT_FALSE(snap.input_total);
  EXPECT_EQ(snap.stage, UsageStage::Missing);
  EXPECT_EQ(snap.quality, UsageQuality::Consistent);
  auto auth = acc.authority_snapshot();
  // This flag tells an accumulator that has seen no report from one whose reports charged nothing.
  EXPECT_FALSE(auth.has_report);
  EXPECT_EQ(auth.charged, 0u);
  EXPECT_EQ(auth.reserved, 0u);
  EXPECT_TRUE(auth.provider_effects.empty());
  EXPECT_EQ(acc.total_tokens_wide(), 0u);
}

TEST(UsageAccumulator, ObserveCopiesTheFirstReportWithoutCharging) {
  Accumulator acc;
  // The first report is copied, not merged into the empty state. Merging would turn Missing and
  // Final into Partial and mark the counters Derived.
  acc.observe(report(n(10), n(5)));
  auto auth = acc.authority_snapshot();
  EXPECT_TRUE(auth.has_report);
  EXPECT_EQ(auth.charged, 0u);
  EXPECT_EQ(auth.reports.input_total->value, 10u);
  EXPECT_EQ(auth.reports.input_total->evidence, Evidence::Reported);
  EXPECT_EQ(auth.reports.stage, UsageStage::Final);
}

TEST(UsageAccumulator, ChargesAccumulateAndSaturate) {
  Accumulator acc;
  acc.add(report(n(10), n(5)));
  acc.add(report(n(1), n(1)));
  EXPECT_EQ(acc.authority_snapshot().charged, 17u);
  // This report is chargeable by itself, since (kMax - 2) + 0 fits. Added to the 17 already
  // charged it would pass the maximum, so the running charge stops at kMax and does not wrap.
  acc.add(report(n(kMax - 2), n(0)));
  EXPECT_EQ(acc.authority_snapshot().charged, kMax);
  acc.add(report(n(3), n(4)));
  EXPECT_EQ(acc.authority_snapshot().charged, kMax);
}

TEST(UsageAccumulator, TotalTokensWideSaturates) {
  Accumulator acc;
  acc.add(report(n(10), n(5)));
  acc.reserve(5);
  // The wide total adds the reservation to the charge: 15 + 5 = 20.
  EXPECT_EQ(acc.total_tokens_wide(), 20u);
  // The charge reaches kMax here, and adding the 5 reserved must not wrap the total round to a
  // small number.
  acc.add(report(n(kMax - 1), n(1)));
  EXPECT_EQ(acc.total_tokens_wide(), kMax);
}

TEST(UsageAccumulator, SummedCountersAreDerivedAndAbsenceSticks) {
  Accumulator acc;
  Usage first = report(n(10), n(5));
  first.cache_read = n(3);
  Usage second = report(n(7), n(1));
  Usage third = report(n(1), n(1));
  // The third report has the counter again, but the second lacked it. A sum of 3 + 4 = 7 would
  // hide that gap, so the counter stays absent.
  third.cache_read = n(4);
  acc.observe(first);
  acc.observe(second);
  acc.observe(third);
  Usage agg = acc.snapshot();
  // 10 + 7 + 1 = 18 over the three reports.
  EXPECT_EQ(agg.input_total->value, 18u);
  EXPECT_EQ(agg.input_total->evidence, Evidence::Derived);
  EXPECT_FALSE(agg.cache_read);  // the second report lacked it
  EXPECT_FALSE(agg.total);       // never present
}

TEST(UsageAccumulator, CounterOverflowIsRecordedAheadOfTheReportsConflicts) {
  Accumulator acc;
  acc.observe(report(n(kMax - 1), n(1)));
  // (kMax - 1) + 5 does not fit. A counter that overflows is dropped and recorded as a conflict,
  // unlike the charge, which is held at the maximum. The other counters still merge: output
  // becomes 1 + 1 = 2.
  Usage second = report(n(5), n(1));
  second.conflicts.push_back({"total", "from the report"});
  acc.observe(second);
  Usage agg = acc.snapshot();
  EXPECT_FALSE(agg.input_total);
  EXPECT_EQ(agg.output_total->value, 2u);
  EXPECT_EQ(agg.quality, UsageQuality::Inconsistent);
  // Asserted, not just expected, because the lines below index both entries.
  ASSERT_EQ(agg.conflicts.size(), 2u);
  EXPECT_EQ(agg.conflicts[0].counter, "input_total");
  EXPECT_EQ(agg.conflicts[0].detail, "aggregate counter overflow");
  EXPECT_EQ(agg.conflicts[1].detail, "from the report");
}

TEST(UsageAccumulator, ExtraCountersKeepOnlySharedKeys) {
  Accumulator acc;
  Usage first = report(n(1), n(1));
  // Only "b" is in both reports and fits when summed: 2 + 3 = 5. The keys "a" and "c" are each in
  // one report and drop out without a conflict, while "o" overflows at kMax + 1 and leaves one.
  first.extra = {{"a", {1, Evidence::Reported}}, {"b", {2, Evidence::Reported}}, {"o", {kMax, Evidence::Reported}}};
  Usage second = report(n(1), n(1));
  second.extra = {{"b", {3, Evidence::Reported}}, {"c", {4, Evidence::Reported}}, {"o", {1, Evidence::Reported}}};
  acc.observe(first);
  acc.observe(second);
  Usage agg = acc.snapshot();
  ASSERT_EQ(agg.extra.size(), 1u);
  EXPECT_EQ(agg.extra.at("b").value, 5u);
  EXPECT_EQ(agg.extra.at("b").evidence, Evidence::Derived);
  EXPECT_EQ(agg.quality, UsageQuality::Inconsistent);
  ASSERT_EQ(agg.conflicts.size(), 1u);
  EXPECT_EQ(agg.conflicts[0].counter, "o");
}

// Two equal stages keep their value; the differing pairs in the table merge to Partial, even when
// one side is Final.
struct StageCase {
  UsageStage first, second, merged;
};

class Stages : public ::testing::TestWithParam<StageCase> {};

// Gives each case a readable name, such as MissingThenFinal for a Missing report followed by a
// Final one.
std::string stage_case_name(const ::testing::TestParamInfo<StageCase>& info) {
  static const char* const names[] = {"Missing", "Partial", "Final"};
  return std::string(names[int(info.param.first)]) + "Then" + names[int(info.param.second)];
}

TEST_P(Stages, Merge) {
  Accumulator acc;
  // The first report sets the stage by being copied, so the merge rule applies only from the
  // second one on.
  acc.observe(report(n(1), n(1), none, none, GetParam().first));
  acc.observe(report(n(1), n(1), none, none, GetParam().second));
  EXPECT_EQ(acc.snapshot().stage, GetParam().merged);
}

INSTANTIATE_TEST_SUITE_P(Rules, Stages,
                         ::testing::Values(StageCase{UsageStage::Missing, UsageStage::Missing, UsageStage::Missing},
                                           StageCase{UsageStage::Missing, UsageStage::Final, UsageStage::Partial},
                                           StageCase{UsageStage::Final, UsageStage::Final, UsageStage::Final},
                                           StageCase{UsageStage::Final, UsageStage::Missing, UsageStage::Partial},
                                           StageCase{UsageStage::Partial, UsageStage::Final, UsageStage::Partial}),
                         stage_case_name);

TEST(UsageAccumulator, InconsistentQualityIsSticky) {
  Accumulator acc;
  acc.observe(report(n(1), n(1), none, none, UsageStage::Final, UsageQuality::Inconsistent));
  // A later consistent report does not clear the mark, since the sums still include the
  // inconsistent one.
  acc.observe(report(n(1), n(1)));
  EXPECT_EQ(acc.snapshot().quality, UsageQuality::Inconsistent);
}

TEST(UsageAccumulator, ReplayBankRefusesAddAndObserve) {
  Accumulator acc;
  acc.mark_replay_bank();
  EXPECT_THROW(acc.add(report(n(1), n(1))), std::logic_error);
  EXPECT_THROW(acc.observe(report(n(1), n(1))), std::logic_error);
  // The refusal must come before any merging, so a rejected report leaves no trace in the state.
  EXPECT_FALSE(acc.authority_snapshot().has_report);
  // EXPECT_THROW checks only the type of the exception, so the call is repeated here to compare
  // its text.
  try {
    acc.add(report(n(1), n(1)));
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Recorded replay bank is observation-only");
  }
}

TEST(UsageAccumulator, ProviderEffectsComeBackSorted) {
  Accumulator acc;
  for (const char* effect : {"b", "ab", "a", "B"}) acc.record_provider_effect(effect);
  // The order is by character code, so the capital "B" comes before "a", and a prefix such as "a"
  // comes before "ab".
  EXPECT_EQ(acc.authority_snapshot().provider_effects, (std::vector<std::string>{"B", "a", "ab", "b"}));
}

}  // namespace

}  // namespace usage_accumulator_test
