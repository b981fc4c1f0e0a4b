/*
 * Builds an immutable context artifact from plain data or from its stored text. Both ways run
 * through the one private constructor, which checks the members, digests the content and then
 * seals the record, so the id and canonical text exist only for data that passed.
 */
#include "engine/core/context/context_artifact.h"

#include <utility>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/canonical/record_table.h"
#include "engine/core/canonical/record_checks.h"

namespace tarvello {
namespace {

constexpr std::string_view kArtifactRecord = canonical::RecordTable<ContextArtifactData>::what;
// Given to both seal and parse, so a change here alters what is written and what is accepted
// together.
constexpr std::uint64_t kArtifactVersion = 1;

// The members besides the content and its digest, which are written and
// checked on their own.
constexpr const auto& kArtifactFields = canonical::RecordTable<ContextArtifactData>::fields;

}  // namespace

ContextArtifact::ContextArtifact(ContextArtifactData data) : data_(std::move(data)) {
  canonical::check_enum(data_.kind);
  canonical::check_enum(data_.placement);
  canonical::require_text(kArtifactRecord, "producer_id", data_.producer_id);
  canonical::require_text(kArtifactRecord, "media_type", data_.media_type);
  canonical::require_window(kArtifactRecord, "covers_from_sequence", data_.covers_from_sequence,
                            "covers_through_sequence", data_.covers_through_sequence);
  // The digest failure is caught to be reported again under the record's name and the content
  // member.
  try {
    content_digest_ = canonical::digest_of(data_.content);
  } catch (const std::invalid_argument& e) {
    canonical::refuse(kArtifactRecord, std::string("content: ") + e.what());
  }

  sealed_ = canonical::seal(kArtifactRecord, kArtifactVersion, data_, kArtifactFields,
                            json{{"content_digest", content_digest_}, {"content", data_.content}});
}

ContextArtifact ContextArtifact::create(ContextArtifactData data) { return ContextArtifact(std::move(data)); }

ContextArtifact ContextArtifact::parse(std::string_view text) {
  std::string stored_digest;
  // The lambda sets the stored digest aside instead of putting it in the data, so the constructor
  // computes its own from the content.
  ContextArtifact artifact(
      canonical::parse<ContextArtifactData>(text, kArtifactRecord, kArtifactVersion, kArtifactFields,
                                            [&](canonical::FieldReader& fields, ContextArtifactData& data) {
                                              stored_digest = fields.text("content_digest");
                                              data.content = fields.any("content");
                                            }));
  // Compares the content alone; a changed priority, for example, would not show up here.
  if (artifact.content_digest() != stored_digest)
    canonical::refuse(kArtifactRecord, "content_digest does not match the content");
  return artifact;
}

}  // namespace tarvello
