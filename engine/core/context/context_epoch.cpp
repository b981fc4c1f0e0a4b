#include "engine/core/context/context_epoch.h"

#include <algorithm>
#include <utility>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/canonical/record_table.h"
#include "engine/core/context/record_checks.h"

namespace tarvello {
namespace {

constexpr std::string_view kRecord = "context_epoch";
constexpr std::uint64_t kVersion = 1;

using D = ContextEpochData;
constexpr auto kFields = std::make_tuple(
    canonical::field("run_id", &D::run_id), canonical::field("sequence", &D::sequence),
    canonical::field("predecessor_id", &D::predecessor_id), canonical::field("feed_id", &D::feed_id),
    canonical::field("raw_from_sequence", &D::raw_from_sequence),
    canonical::field("raw_through_sequence", &D::raw_through_sequence),
    canonical::field("raw_window_digest", &D::raw_window_digest), canonical::field("artifact_ids", &D::artifact_ids),
    canonical::field("guarantee_profile", &D::guarantee_profile));

}  // namespace

ContextEpoch::ContextEpoch(ContextEpochData data) : data_(std::move(data)) {
  sealed_ = canonical::seal(kRecord, kVersion, data_, kFields);

  // After sealing: the messages quote ids, which are then known to be text.
  context_checks::require_text(kRecord, "run_id", data_.run_id);
  context_checks::require_text(kRecord, "feed_id", data_.feed_id);
  context_checks::check_optional_text(kRecord, "predecessor_id", data_.predecessor_id);
  context_checks::require_window(kRecord, "raw_from_sequence", data_.raw_from_sequence, "raw_through_sequence",
                                 data_.raw_through_sequence);
  context_checks::id_set(kRecord, "artifact_ids", data_.artifact_ids);
}

ContextEpoch ContextEpoch::create(ContextEpochData data) { return ContextEpoch(std::move(data)); }

ContextEpoch ContextEpoch::parse(std::string_view text) {
  return ContextEpoch(canonical::parse<ContextEpochData>(text, kRecord, kVersion, kFields));
}

bool ContextEpoch::admits(std::string_view artifact_id) const {
  return std::find(data_.artifact_ids.begin(), data_.artifact_ids.end(), artifact_id) != data_.artifact_ids.end();
}

}  // namespace tarvello
