#pragma once
// Cumulative provider usage of one or more runs. Two things are kept apart:
// the nullable provider reports, merged counter by counter into one aggregate
// report, and the conservative budget figures (tokens charged and reserved,
// the provider effects) that budget enforcement rests on.
//
// Written against the provider SDK's usage record: eight optional counters
// (input_total, output_total, total, provider_reported_total, input_uncached,
// cache_read, cache_write, reasoning), each a count with value and evidence;
// extra, a name-ordered map of counts; stage, quality and conflicts.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sdk/core/usage.h"

namespace tarvello {

inline constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

template <class Usage>
class BasicUsageAccumulator {
 public:
  using Count = typename std::remove_cvref_t<decltype(std::declval<Usage&>().input_total)>::value_type;
  using Evidence = std::remove_cvref_t<decltype(std::declval<Count&>().evidence)>;
  using Stage = std::remove_cvref_t<decltype(std::declval<Usage&>().stage)>;
  using Quality = std::remove_cvref_t<decltype(std::declval<Usage&>().quality)>;
  using Conflicts = std::remove_cvref_t<decltype(std::declval<Usage&>().conflicts)>;
  using Conflict = typename Conflicts::value_type;

  // A consistent view of one moment of the budget figures and reports.
  struct AuthoritySnapshot {
    std::uint64_t charged = 0;
    std::uint64_t reserved = 0;
    std::vector<std::string> provider_effects;  // ascending byte order
    Usage reports;
    bool has_report = false;
  };

  static constexpr const char* kOverflowDetail = "aggregate counter overflow";

  // Merges the report and charges it when it is a final, consistent report
  // whose totals agree (see charge_of).
  void add(const Usage& report) {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.store(true, std::memory_order_relaxed);
    check_writable();
    merge_usage_report(report);
    charged_ = saturating_add(charged_, charge_of(report));
  }

  // Merges the report without charging it.
  void observe(const Usage& report) {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.store(true, std::memory_order_relaxed);
    check_writable();
    merge_usage_report(report);
  }

  // Whether any report was merged (lock-free: most runs call no provider).
  bool has_report() const noexcept { return reported_.load(std::memory_order_acquire); }

  Usage snapshot() const {
    if (!has_report()) return Usage{};
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

  AuthoritySnapshot authority_snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    AuthoritySnapshot out;
    out.charged = charged_;
    out.reserved = reserved_;
    out.provider_effects.assign(provider_effects_.begin(), provider_effects_.end());
    std::sort(out.provider_effects.begin(), out.provider_effects.end());
    out.reports = reports_;
    out.has_report = has_report_;
    return out;
  }

  // charged + reserved, saturating.
  std::uint64_t total_tokens_wide() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return saturating_add(charged_, reserved_);
  }

  // --- budget operations of the engine ---------------------------------
  void reserve(std::uint64_t tokens) {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.store(true, std::memory_order_relaxed);
    reserved_ = saturating_add(reserved_, tokens);
  }
  void release_reservation(std::uint64_t tokens) {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.store(true, std::memory_order_relaxed);
    reserved_ -= std::min(reserved_, tokens);
  }
  void record_provider_effect(std::string effect) {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.store(true, std::memory_order_relaxed);
    provider_effects_.insert(std::move(effect));
  }
  // Back to as made: no report, nothing charged, reserved or recorded. For
  // its owner's reuse of a record nothing else holds any more.
  void reset() {
    if (!changed_.load(std::memory_order_acquire)) return;  // as made already
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.store(false, std::memory_order_relaxed);
    reported_.store(false, std::memory_order_relaxed);
    // The reports are only ever written once there is one.
    if (has_report_) reports_ = Usage{};
    has_report_ = false;
    replay_bank_ = false;
    charged_ = 0;
    reserved_ = 0;
    provider_effects_.clear();
  }
  // A recorded replay bank only observes: add and observe refuse it.
  void mark_replay_bank() {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.store(true, std::memory_order_relaxed);
    replay_bank_ = true;
  }

  // The tokens a report charges: zero unless its stage is Final, its quality
  // Consistent, input and output totals are both present and their sum S does
  // not overflow, and neither total nor provider_reported_total (when present)
  // is below S; then the largest of S and those two.
  static std::uint64_t charge_of(const Usage& report) noexcept {
    if (report.stage != Stage::Final || report.quality != Quality::Consistent) return 0;
    if (!report.input_total || !report.output_total) return 0;
    const std::uint64_t in = report.input_total->value;
    const std::uint64_t out = report.output_total->value;
    if (out > std::numeric_limits<std::uint64_t>::max() - in) return 0;
    const std::uint64_t sum = in + out;
    std::uint64_t charge = sum;
    for (const auto* counter : {&report.total, &report.provider_reported_total}) {
      if (!*counter) continue;
      if ((*counter)->value < sum) return 0;
      charge = std::max(charge, (*counter)->value);
    }
    return charge;
  }

 private:
  void check_writable() const {
    if (replay_bank_) throw std::logic_error("Recorded replay bank is observation-only");
  }

  // The first report is copied as it is; later ones are summed counter by
  // counter. A counter stays present only while every report had it and no
  // sum overflowed; a summed counter is Derived whatever the reports said.
  void merge_usage_report(const Usage& report) {
    if (!has_report_) {
      reports_ = report;
      has_report_ = true;
      reported_.store(true, std::memory_order_release);
      return;
    }
    merge_counter("input_total", reports_.input_total, report.input_total);
    merge_counter("output_total", reports_.output_total, report.output_total);
    merge_counter("total", reports_.total, report.total);
    merge_counter("provider_reported_total", reports_.provider_reported_total, report.provider_reported_total);
    merge_counter("input_uncached", reports_.input_uncached, report.input_uncached);
    merge_counter("cache_read", reports_.cache_read, report.cache_read);
    merge_counter("cache_write", reports_.cache_write, report.cache_write);
    merge_counter("reasoning", reports_.reasoning, report.reasoning);

    for (auto it = reports_.extra.begin(); it != reports_.extra.end();) {
      auto theirs = report.extra.find(it->first);
      if (theirs == report.extra.end()) {
        it = reports_.extra.erase(it);
      } else if (sum_into(it->second, theirs->second)) {
        ++it;
      } else {
        record_overflow(it->first);
        it = reports_.extra.erase(it);
      }
    }

    const bool both_missing = reports_.stage == Stage::Missing && report.stage == Stage::Missing;
    const bool both_final = reports_.stage == Stage::Final && report.stage == Stage::Final;
    if (!both_missing && !both_final) reports_.stage = Stage::Partial;

    if (report.quality == Quality::Inconsistent) reports_.quality = Quality::Inconsistent;
    for (const auto& conflict : report.conflicts) reports_.conflicts.push_back(conflict);
  }

  template <class Optional>
  void merge_counter(const char* name, Optional& aggregate, const Optional& theirs) {
    if (!aggregate) return;
    if (!theirs) {
      aggregate.reset();
      return;
    }
    if (!sum_into(*aggregate, *theirs)) {
      aggregate.reset();
      record_overflow(name);
    }
  }

  // False, leaving ours untouched, when the sum does not fit 64 bits.
  static bool sum_into(Count& ours, const Count& theirs) noexcept {
    if (theirs.value > std::numeric_limits<std::uint64_t>::max() - ours.value) return false;
    ours.value += theirs.value;
    ours.evidence = Evidence::Derived;
    return true;
  }

  void record_overflow(const std::string& counter) {
    reports_.quality = Quality::Inconsistent;
    reports_.conflicts.push_back(Conflict{counter, kOverflowDetail});
  }

  // One lock for every field; never held with another collector's lock, and
  // nothing here calls out while holding it.
  mutable std::mutex mutex_;
  Usage reports_{};
  bool has_report_ = false;
  // Read without the lock: whether reports_ holds a report (set once it
  // does), and whether anything changed since the record was made or reset.
  std::atomic<bool> reported_{false};
  std::atomic<bool> changed_{false};
  bool replay_bank_ = false;
  std::uint64_t charged_ = 0;
  std::uint64_t reserved_ = 0;
  std::unordered_set<std::string> provider_effects_;
};

// The accumulator of runs, over the provider SDK's usage record.
class UsageAccumulator : public BasicUsageAccumulator<ovra::Usage> {};

}  // namespace tarvello
