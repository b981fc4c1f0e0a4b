#pragma once
// One message of a conversation feed as the engine keeps it: the provider
// message, its place in the feed, its trust class and the raw payload it came
// from.
//
// A record has two stored forms. The inline form carries the message itself
// (through the SDK's message codec); the archived form keeps the message in a
// native archive and carries its reference instead, and reads back only with
// that archive and within the owner scope it was archived for. Both forms
// name the same record: the id is always the digest of the inline form.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/canonical/record_table.h"
#include "engine/core/context/context_enums.h"
#include "engine/core/base/json.h"
#include "sdk/core/message.h"

namespace ovra {
class NativeArchive;
}

namespace tarvello {

struct RuntimeHistoryRecordData {
  std::string feed_id;
  std::uint64_t sequence = 0;
  std::string message_id;
  RuntimeTrustClass trust = RuntimeTrustClass::UntrustedInput;
  ovra::Message message;
  std::optional<json> source_payload;
  std::optional<std::string> source_media_type;
  std::optional<std::string> predecessor_id;
};

class RuntimeHistoryRecord {
 public:
  // Refuses a record without feed_id or message_id, an out-of-range trust
  // class, an empty optional text and text that is not UTF-8.
  static RuntimeHistoryRecord create(RuntimeHistoryRecordData data);

  // Reads either stored form. The inline form ignores archive and owner_id;
  // the archived form needs the archive it was written to and the same
  // owner_id, and is refused otherwise.
  static RuntimeHistoryRecord parse(std::string_view text, const std::shared_ptr<ovra::NativeArchive>& archive,
                                    std::string_view owner_id);
  static RuntimeHistoryRecord parse(std::string_view text) { return parse(text, nullptr, {}); }

  const std::string& feed_id() const { return data_.feed_id; }
  std::uint64_t sequence() const { return data_.sequence; }
  const std::string& message_id() const { return data_.message_id; }
  RuntimeTrustClass trust() const { return data_.trust; }
  const ovra::Message& message() const { return data_.message; }
  const std::optional<json>& source_payload() const { return data_.source_payload; }
  const std::optional<std::string>& source_media_type() const { return data_.source_media_type; }
  const std::optional<std::string>& predecessor_id() const { return data_.predecessor_id; }
  const std::string& id() const { return sealed_.id; }

  // The inline form.
  std::string serialize_canonical() const { return sealed_.canonical; }
  // The archived form: saves the message in the archive under owner_id (which
  // must be the archive's owner scope) and returns the text that refers to
  // it. Without an archive this is the inline form.
  std::string serialize_canonical(const std::shared_ptr<ovra::NativeArchive>& archive, std::string_view owner_id) const;

 private:
  explicit RuntimeHistoryRecord(RuntimeHistoryRecordData data);
  static RuntimeHistoryRecord parse_archived(const json& object, const std::shared_ptr<ovra::NativeArchive>& archive,
                                             std::string_view owner_id);

  RuntimeHistoryRecordData data_;
  canonical::Sealed sealed_;
};

}  // namespace tarvello

namespace tarvello::canonical {

template <>
struct RecordTable<RuntimeHistoryRecordData> {
  using D = RuntimeHistoryRecordData;
  static constexpr const char* what = "runtime_history_record";
  static constexpr auto fields = std::make_tuple(
      field("feed_id", &D::feed_id), field("sequence", &D::sequence), field("message_id", &D::message_id),
      field("trust", &D::trust), field("source_payload", &D::source_payload),
      field("source_media_type", &D::source_media_type), field("predecessor_id", &D::predecessor_id));
};

}  // namespace tarvello::canonical
