#include "engine/core/context/context_artifact.h"

#include <utility>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/canonical/record_fields.h"
#include "engine/core/context/record_checks.h"

namespace tarvello {
namespace {

constexpr std::string_view kRecord = "context_artifact";
constexpr std::uint64_t kVersion = 1;

}  // namespace

ContextArtifact::ContextArtifact(ContextArtifactData data) : data_(std::move(data)) {
  canonical::check_enum(data_.kind);
  canonical::check_enum(data_.placement);
  context_checks::require_text(kRecord, "producer_id", data_.producer_id);
  context_checks::require_text(kRecord, "media_type", data_.media_type);
  context_checks::require_window(kRecord, "covers_from_sequence", data_.covers_from_sequence, "covers_through_sequence",
                                 data_.covers_through_sequence);
  try {
    content_digest_ = canonical::digest_of(data_.content);
  } catch (const std::invalid_argument& e) {
    context_checks::refuse(kRecord, std::string("content: ") + e.what());
  }

  json object = canonical::record_header(kRecord, kVersion);
  object["kind"] = std::string(canonical::enum_name(data_.kind));
  object["producer_id"] = data_.producer_id;
  object["source_digest"] = data_.source_digest;
  object["source_feed_id"] = data_.source_feed_id;
  object["covers_from_sequence"] = data_.covers_from_sequence;
  object["covers_through_sequence"] = data_.covers_through_sequence;
  object["media_type"] = data_.media_type;
  object["placement"] = std::string(canonical::enum_name(data_.placement));
  object["priority"] = data_.priority;
  object["required"] = data_.required;
  object["content_digest"] = content_digest_;
  object["content"] = data_.content;
  auto sealed = context_checks::seal(kRecord, object);
  canonical_ = std::move(sealed.canonical);
  id_ = std::move(sealed.id);
}

ContextArtifact ContextArtifact::create(ContextArtifactData data) { return ContextArtifact(std::move(data)); }

ContextArtifact ContextArtifact::parse(std::string_view text) {
  json object = canonical::read(text);
  canonical::FieldReader fields(object, kRecord, kVersion);
  ContextArtifactData data;
  data.kind = fields.enumeration<ContextArtifactKind>("kind");
  data.producer_id = fields.text("producer_id");
  data.source_digest = fields.text("source_digest");
  data.source_feed_id = fields.text("source_feed_id");
  data.covers_from_sequence = fields.unsigned_number("covers_from_sequence");
  data.covers_through_sequence = fields.unsigned_number("covers_through_sequence");
  data.media_type = fields.text("media_type");
  data.placement = fields.enumeration<ContextPlacement>("placement");
  data.priority = fields.int32("priority");
  data.required = fields.boolean("required");
  const std::string stored_digest = fields.text("content_digest");
  data.content = fields.any("content");
  fields.finish();
  ContextArtifact artifact(std::move(data));
  if (artifact.content_digest() != stored_digest)
    context_checks::refuse(kRecord, "content_digest does not match the content");
  return artifact;
}

}  // namespace tarvello
