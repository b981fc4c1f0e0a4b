/*
 * Turns history records into their two stored forms and back. Every path that builds a record from
 * data goes through the constructor, which checks the fields and seals the inline form, so the id
 * covers the message even when the message is stored in an archive. Writing the archived form
 * saves the message under a binding made of owner and id; reading it loads the message under the
 * same binding, rebuilds the record and compares ids.
 */
#include "engine/core/context/runtime_history_record.h"

#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/canonical/record_table.h"
#include "engine/core/canonical/record_checks.h"
#include "sdk/archive/native_archive.h"
#include "sdk/codecs/value_codec.h"

namespace tarvello {
namespace {

constexpr std::string_view kHistoryRecord = canonical::RecordTable<RuntimeHistoryRecordData>::what;
constexpr std::string_view kArchivedRecord = "archived_runtime_history_record";
constexpr std::uint64_t kHistoryVersion = 1;

using canonical::refuse;

// The members both stored forms share: everything but the message.
constexpr const auto& kHistoryFields = canonical::RecordTable<RuntimeHistoryRecordData>::fields;

// The record id comes from this object, so a change to what is written here changes the ids of
// existing records and makes archived ones fail their id comparison.
json inline_form(const RuntimeHistoryRecordData& data) {
  json object = canonical::record_header(kHistoryRecord, kHistoryVersion);
  canonical::write_fields(object, data, kHistoryFields);
  try {
    // The message is not in the field table, so it is added by hand here and read by hand in
    // parse.
    object["message"] = ovra::codecs::message_to_json(data.message);
  } catch (const std::invalid_argument& e) {
    refuse(kHistoryRecord, std::string("message: ") + e.what());
  }
  return object;
}

// The archive binds each saved message to its owner and record, so a
// reference copied into another owner's record, or into another record, does
// not load.
std::string archive_binding(std::string_view owner_id, const std::string& record_id) {
  return canonical::write(json::array({kHistoryRecord, std::string(owner_id), record_id}));
}

void check_archive_owner(const ovra::NativeArchive& archive, std::string_view owner_id) {
  // Without this test, an empty owner id would match an archive whose own scope is empty.
  if (owner_id.empty()) refuse(kHistoryRecord, "an archived record needs an owner id");
  if (archive.owner_scope() != owner_id)
    refuse(kHistoryRecord, "the native archive belongs to another owner scope than the record's owner");
}

// A missing or non-string "record" member answers false, which sends the text to the inline
// reader. The string test must come before get_ref, which throws on another type.
bool is_archived_form(const json& object) {
  if (!object.is_object()) return false;
  auto it = object.find("record");
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == kArchivedRecord;
}

}  // namespace

RuntimeHistoryRecord::RuntimeHistoryRecord(RuntimeHistoryRecordData data) : data_(std::move(data)) {
  canonical::require_text(kHistoryRecord, "feed_id", data_.feed_id);
  canonical::require_text(kHistoryRecord, "message_id", data_.message_id);
  canonical::check_enum(data_.trust);
  canonical::check_optional_text(kHistoryRecord, "source_media_type", data_.source_media_type);
  canonical::check_optional_text(kHistoryRecord, "predecessor_id", data_.predecessor_id);
  sealed_ = canonical::seal_object(kHistoryRecord, inline_form(data_));
}

RuntimeHistoryRecord RuntimeHistoryRecord::create(RuntimeHistoryRecordData data) {
  return RuntimeHistoryRecord(std::move(data));
}

RuntimeHistoryRecord RuntimeHistoryRecord::parse(std::string_view text,
                                                 const std::shared_ptr<ovra::NativeArchive>& archive,
                                                 std::string_view owner_id) {
  json object = canonical::read(text);
  if (is_archived_form(object)) return parse_archived(object, archive, owner_id);

  canonical::FieldReader fields(object, kHistoryRecord, kHistoryVersion);
  RuntimeHistoryRecordData data;
  canonical::read_fields(fields, data, kHistoryFields);
  try {
    data.message = ovra::codecs::message_from_json(fields.any("message"));
  } catch (const std::invalid_argument& e) {
    refuse(kHistoryRecord, std::string("message: ") + e.what());
  }
  fields.finish();
  return RuntimeHistoryRecord(std::move(data));
}

// Ownership is settled before the archive is touched, and the id is compared only once the message
// is back, since the digest needs it.
RuntimeHistoryRecord RuntimeHistoryRecord::parse_archived(const json& object,
                                                          const std::shared_ptr<ovra::NativeArchive>& archive,
                                                          std::string_view owner_id) {
  canonical::FieldReader fields(object, kArchivedRecord, kHistoryVersion);
  RuntimeHistoryRecordData data;
  canonical::read_fields(fields, data, kHistoryFields);
  const std::string reference = fields.text("archive_reference");
  const std::string stored_owner = fields.text("owner_id");
  // The stored id is needed before it can be verified: it is part of the binding that load asks
  // for.
  const std::string stored_id = fields.text("id");
  fields.finish();

  // Must come before check_archive_owner, which dereferences the archive.
  if (!archive) refuse(kHistoryRecord, "an archived record can only be parsed with its native archive");
  if (stored_owner != owner_id) refuse(kHistoryRecord, "the archived record belongs to another owner scope");
  // Still needed after the comparison above: an empty stored owner equals an empty owner_id there
  // and is refused only here.
  check_archive_owner(*archive, owner_id);

  auto loaded = archive->load(reference, archive_binding(owner_id, stored_id));
  if (auto* error = std::get_if<ovra::Error>(&loaded))
    refuse(kHistoryRecord, "the archived message did not load: " + error->safe_message);
  auto& messages = std::get<std::vector<ovra::Message>>(loaded);
  // Saving passes exactly one message. The test also keeps front() from being called on an empty
  // vector.
  if (messages.size() != 1) refuse(kHistoryRecord, "the archive reference does not hold exactly one message");
  data.message = std::move(messages.front());

  RuntimeHistoryRecord record(std::move(data));
  // The constructor has just computed the id from the fields and the loaded message. If the stored
  // sequence was changed from 4 to 5, the new digest differs from stored_id and the record is
  // refused, just as with a wrong message.
  if (record.id() != stored_id) refuse(kHistoryRecord, "the archived message does not belong to this record");
  return record;
}

// Although const, each call with an archive saves the message again. A failed save throws
// std::runtime_error and no text is returned.
std::string RuntimeHistoryRecord::serialize_canonical(const std::shared_ptr<ovra::NativeArchive>& archive,
                                                      std::string_view owner_id) const {
  if (!archive) return sealed_.canonical;
  check_archive_owner(*archive, owner_id);
  json object = canonical::record_header(kArchivedRecord, kHistoryVersion);
  canonical::write_fields(object, data_, kHistoryFields);
  object["owner_id"] = std::string(owner_id);
  // Lets parse_archived rebuild the binding used for the save below; both sides must pass the same
  // owner and id.
  object["id"] = sealed_.id;

  auto saved = archive->save({data_.message}, archive_binding(owner_id, sealed_.id));
  if (auto* error = std::get_if<ovra::Error>(&saved))
    throw std::runtime_error(std::string(kHistoryRecord) +
                             ": the message could not be archived: " + error->safe_message);
  object["archive_reference"] = std::get<std::string>(saved);
  return canonical::write(object);
}

}  // namespace tarvello
