/*
 * Builds a context epoch from plain data or stored text and answers which artifacts it admits.
 * Creation and parsing share the private constructor, which seals the data first and checks it
 * afterwards; a refused epoch never reaches the caller, although its seal was already computed.
 */
#include "engine/core/context/context_epoch.h"

#include <algorithm>
#include <utility>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/canonical/record_table.h"
#include "engine/core/canonical/record_checks.h"

namespace tarvello {
namespace {

constexpr std::string_view kEpochRecord = canonical::RecordTable<ContextEpochData>::what;
constexpr std::uint64_t kEpochVersion = 1;

constexpr const auto& kEpochFields = canonical::RecordTable<ContextEpochData>::fields;

}  // namespace

ContextEpoch::ContextEpoch(ContextEpochData data) : data_(std::move(data)) {
  sealed_ = canonical::seal(kEpochRecord, kEpochVersion, data_, kEpochFields);

  // After sealing: the messages quote ids, which are then known to be text.
  canonical::require_text(kEpochRecord, "run_id", data_.run_id);
  canonical::require_text(kEpochRecord, "feed_id", data_.feed_id);
  canonical::check_optional_text(kEpochRecord, "predecessor_id", data_.predecessor_id);
  canonical::require_window(kEpochRecord, "raw_from_sequence", data_.raw_from_sequence, "raw_through_sequence",
                            data_.raw_through_sequence);
  // Called for its checks alone: the returned set is dropped, and data_ keeps the ids in the order
  // given.
  canonical::id_set(kEpochRecord, "artifact_ids", data_.artifact_ids);
}

ContextEpoch ContextEpoch::create(ContextEpochData data) { return ContextEpoch(std::move(data)); }

ContextEpoch ContextEpoch::parse(std::string_view text) {
  return ContextEpoch(canonical::parse<ContextEpochData>(text, kEpochRecord, kEpochVersion, kEpochFields));
}

// A linear search for the exact id, so an epoch with no artifact ids admits nothing. The receipt
// checks call it once per artifact.
bool ContextEpoch::admits(std::string_view artifact_id) const {
  return std::find(data_.artifact_ids.begin(), data_.artifact_ids.end(), artifact_id) != data_.artifact_ids.end();
}

}  // namespace tarvello
