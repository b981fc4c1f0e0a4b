#include "engine/core/context/context_epoch.h"

#include <algorithm>
#include <utility>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/canonical/record_fields.h"
#include "engine/core/context/record_checks.h"

namespace tarvello {
namespace {

constexpr std::string_view kRecord = "context_epoch";
constexpr std::uint64_t kVersion = 1;

}  // namespace

ContextEpoch::ContextEpoch(ContextEpochData data) : data_(std::move(data)) {
  json object = canonical::record_header(kRecord, kVersion);
  object["run_id"] = data_.run_id;
  object["sequence"] = data_.sequence;
  if (data_.predecessor_id) object["predecessor_id"] = *data_.predecessor_id;
  object["feed_id"] = data_.feed_id;
  object["raw_from_sequence"] = data_.raw_from_sequence;
  object["raw_through_sequence"] = data_.raw_through_sequence;
  object["raw_window_digest"] = data_.raw_window_digest;
  object["artifact_ids"] = data_.artifact_ids;
  object["guarantee_profile"] = std::string(canonical::enum_name(data_.guarantee_profile));
  auto sealed = context_checks::seal(kRecord, object);
  canonical_ = std::move(sealed.canonical);
  id_ = std::move(sealed.id);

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
  json object = canonical::read(text);
  canonical::FieldReader fields(object, kRecord, kVersion);
  ContextEpochData data;
  data.run_id = fields.text("run_id");
  data.sequence = fields.unsigned_number("sequence");
  data.predecessor_id = fields.optional_text("predecessor_id");
  data.feed_id = fields.text("feed_id");
  data.raw_from_sequence = fields.unsigned_number("raw_from_sequence");
  data.raw_through_sequence = fields.unsigned_number("raw_through_sequence");
  data.raw_window_digest = fields.text("raw_window_digest");
  data.artifact_ids = fields.texts("artifact_ids");
  data.guarantee_profile = fields.enumeration<RuntimeGuaranteeProfile>("guarantee_profile");
  fields.finish();
  return ContextEpoch(std::move(data));
}

bool ContextEpoch::admits(std::string_view artifact_id) const {
  return std::find(data_.artifact_ids.begin(), data_.artifact_ids.end(), artifact_id) != data_.artifact_ids.end();
}

}  // namespace tarvello
