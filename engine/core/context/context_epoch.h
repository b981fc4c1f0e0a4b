#pragma once
// One numbered step of a run's context: the run and its chain of epochs, the
// history feed it reads with the window of raw sequence numbers it covers and
// that window's digest, the artifacts it admits, and the guarantee profile it
// was made under.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/canonical/record_table.h"
#include "engine/core/context/context_enums.h"

namespace tarvello {

struct ContextEpochData {
  std::string run_id;
  std::uint64_t sequence = 0;
  std::optional<std::string> predecessor_id;
  std::string feed_id;
  std::uint64_t raw_from_sequence = 0;
  std::uint64_t raw_through_sequence = 0;
  std::string raw_window_digest;
  std::vector<std::string> artifact_ids;
  RuntimeGuaranteeProfile guarantee_profile = RuntimeGuaranteeProfile::Recorded;
};

class ContextEpoch {
 public:
  // Refuses an epoch without run_id or feed_id, a raw window that ends before
  // it starts, an empty or repeated artifact id, an empty predecessor id, an
  // out-of-range profile and text that is not UTF-8.
  static ContextEpoch create(ContextEpochData data);
  static ContextEpoch parse(std::string_view text);

  const std::string& run_id() const { return data_.run_id; }
  std::uint64_t sequence() const { return data_.sequence; }
  const std::optional<std::string>& predecessor_id() const { return data_.predecessor_id; }
  const std::string& feed_id() const { return data_.feed_id; }
  std::uint64_t raw_from_sequence() const { return data_.raw_from_sequence; }
  std::uint64_t raw_through_sequence() const { return data_.raw_through_sequence; }
  const std::string& raw_window_digest() const { return data_.raw_window_digest; }
  const std::vector<std::string>& artifact_ids() const { return data_.artifact_ids; }
  RuntimeGuaranteeProfile guarantee_profile() const { return data_.guarantee_profile; }
  bool admits(std::string_view artifact_id) const;
  const ContextEpochData& data() const { return data_; }
  const std::string& id() const { return sealed_.id; }
  std::string serialize_canonical() const { return sealed_.canonical; }

 private:
  explicit ContextEpoch(ContextEpochData data);

  ContextEpochData data_;
  canonical::Sealed sealed_;
};

}  // namespace tarvello

namespace tarvello::canonical {

template <>
struct RecordTable<ContextEpochData> {
  using D = ContextEpochData;
  static constexpr const char* what = "context_epoch";
  static constexpr auto fields = std::make_tuple(
      field("run_id", &D::run_id), field("sequence", &D::sequence), field("predecessor_id", &D::predecessor_id),
      field("feed_id", &D::feed_id), field("raw_from_sequence", &D::raw_from_sequence),
      field("raw_through_sequence", &D::raw_through_sequence), field("raw_window_digest", &D::raw_window_digest),
      field("artifact_ids", &D::artifact_ids), field("guarantee_profile", &D::guarantee_profile));
};

}  // namespace tarvello::canonical
