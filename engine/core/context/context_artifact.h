#pragma once
// A piece of context kept beside a feed's raw history, with its provenance
// (producer, source feed, covered sequence window, source digest), where it
// goes in a turn, its priority, whether it is required, and its JSON content.
// The content digest is computed here, never taken from the caller.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/canonical/record_table.h"
#include "engine/core/context/context_enums.h"
#include "engine/core/base/json.h"

namespace tarvello {

struct ContextArtifactData {
  ContextArtifactKind kind = ContextArtifactKind::DerivedContext;
  std::string producer_id;
  std::string source_digest;
  std::string source_feed_id;
  std::uint64_t covers_from_sequence = 0;
  std::uint64_t covers_through_sequence = 0;
  std::string media_type;
  ContextPlacement placement = ContextPlacement::BeforeLatestUser;
  std::int32_t priority = 0;
  bool required = false;
  json content;
};

class ContextArtifact {
 public:
  // Refuses an artifact without producer_id or media_type, a covered window
  // that ends before it starts, out-of-range enumerations and text that is
  // not UTF-8.
  static ContextArtifact create(ContextArtifactData data);
  static ContextArtifact parse(std::string_view text);

  ContextArtifactKind kind() const { return data_.kind; }
  const std::string& producer_id() const { return data_.producer_id; }
  const std::string& source_digest() const { return data_.source_digest; }
  const std::string& source_feed_id() const { return data_.source_feed_id; }
  std::uint64_t covers_from_sequence() const { return data_.covers_from_sequence; }
  std::uint64_t covers_through_sequence() const { return data_.covers_through_sequence; }
  const std::string& media_type() const { return data_.media_type; }
  ContextPlacement placement() const { return data_.placement; }
  std::int32_t priority() const { return data_.priority; }
  bool required() const { return data_.required; }
  const std::string& content_digest() const { return content_digest_; }
  json content() const { return data_.content; }
  const ContextArtifactData& data() const { return data_; }
  const std::string& id() const { return sealed_.id; }
  std::string serialize_canonical() const { return sealed_.canonical; }

 private:
  explicit ContextArtifact(ContextArtifactData data);

  ContextArtifactData data_;
  std::string content_digest_;
  canonical::Sealed sealed_;
};

}  // namespace tarvello

namespace tarvello::canonical {

template <>
struct RecordTable<ContextArtifactData> {
  using D = ContextArtifactData;
  static constexpr const char* what = "context_artifact";
  static constexpr auto fields = std::make_tuple(
      field("kind", &D::kind), field("producer_id", &D::producer_id), field("source_digest", &D::source_digest),
      field("source_feed_id", &D::source_feed_id), field("covers_from_sequence", &D::covers_from_sequence),
      field("covers_through_sequence", &D::covers_through_sequence), field("media_type", &D::media_type),
      field("placement", &D::placement), field("priority", &D::priority), field("required", &D::required));
};

}  // namespace tarvello::canonical
