#include "engine/sqlite/sqlite_context_store.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "engine/sqlite/sqlite_schema.h"
#include "sdk/archive/native_archive.h"

namespace tarvello {
namespace {

namespace rules = context_store_rules;
using sql::Row;
using sql::Statement;

constexpr std::int64_t kSchemaVersion = 1;
constexpr auto kMaxStored = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

const std::vector<std::string> kDdl = {
    "CREATE TABLE IF NOT EXISTS tarvello_context_history (owner_id TEXT NOT NULL, feed_id TEXT NOT NULL, "
    "sequence INTEGER NOT NULL, message_id TEXT NOT NULL, record_id TEXT NOT NULL, predecessor_id TEXT, "
    "stored_text TEXT NOT NULL, PRIMARY KEY (owner_id, feed_id, sequence), "
    "UNIQUE (owner_id, feed_id, message_id))",
    "CREATE TABLE IF NOT EXISTS tarvello_context_artifacts (owner_id TEXT NOT NULL, artifact_id TEXT NOT NULL, "
    "canonical_text TEXT NOT NULL, PRIMARY KEY (owner_id, artifact_id))",
};

std::int64_t stored_int(std::uint64_t n) { return static_cast<std::int64_t>(n); }

// What the store holds at the new record's place, read through a connection
// or inside a transaction.
template <class Query>
rules::AppendView view_of(Query&& query, const ContextStoreFeed& feed, const RuntimeHistoryRecord& record) {
  rules::AppendView view;
  auto head =
      query(Statement{"SELECT sequence, record_id FROM tarvello_context_history "
                      "WHERE owner_id = $1 AND feed_id = $2 ORDER BY sequence DESC LIMIT 1",
                      {feed.owner_id, feed.feed_id}});
  if (!head.empty()) {
    view.head.sequence = static_cast<std::uint64_t>(sql::to_int(head[0][0]));
    view.head.record_id = head[0][1];
  }
  if (record.sequence() >= 1 && record.sequence() <= kMaxStored) {
    auto at =
        query(Statement{"SELECT record_id FROM tarvello_context_history "
                        "WHERE owner_id = $1 AND feed_id = $2 AND sequence = $3",
                        {feed.owner_id, feed.feed_id, stored_int(record.sequence())}});
    if (!at.empty()) view.id_at_position = at[0][0];
  }
  view.message_id_taken = !query(Statement{"SELECT 1 FROM tarvello_context_history "
                                           "WHERE owner_id = $1 AND feed_id = $2 AND message_id = $3",
                                           {feed.owner_id, feed.feed_id, record.message_id()}})
                               .empty();
  return view;
}

}  // namespace

SQLiteContextStore::SQLiteContextStore(std::string database_path, std::shared_ptr<ovra::NativeArchive> archive,
                                       const sqlite::Options& options)
    : archive_(std::move(archive)), db_(std::move(database_path), options) {
  sqlite::ensure_schema(db_, "context", kSchemaVersion, kDdl);
}

std::string SQLiteContextStore::stored_form(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record) const {
  if (!archive_) return record.serialize_canonical();
  return record.serialize_canonical(archive_, feed.owner_id);
}

RuntimeHistoryRecord SQLiteContextStore::read_record(const std::string& owner_id,
                                                     const std::string& stored_text) const {
  return RuntimeHistoryRecord::parse(stored_text, archive_, owner_id);
}

ContextStoreAppendResult SQLiteContextStore::append_history(const ContextStoreFeed& feed,
                                                            const RuntimeHistoryRecord& record,
                                                            const std::optional<std::string>& expected_head) {
  rules::check_record_feed(feed, record);
  auto read = [this](const Statement& s) { return db_.query(s); };
  // Decided once without the write lock, so that a retry or a plain conflict
  // writes nothing to the archive; decided again inside the transaction.
  if (auto refused = rules::judge_append(view_of(read, feed, record), record, expected_head)) return *refused;
  const std::string stored = stored_form(feed, record);

  auto result = ContextStoreAppendResult::Appended;
  db_.transaction([&](sql::Session& s) {
    auto in_tx = [&s](const Statement& st) { return s.query(st); };
    if (auto refused = rules::judge_append(view_of(in_tx, feed, record), record, expected_head)) {
      result = *refused;
      return;
    }
    sql::Value predecessor = nullptr;
    if (record.predecessor_id()) predecessor = *record.predecessor_id();
    s.execute(
        Statement{"INSERT INTO tarvello_context_history (owner_id, feed_id, sequence, message_id, record_id, "
                  "predecessor_id, stored_text) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                  {feed.owner_id, feed.feed_id, stored_int(record.sequence()), record.message_id(), record.id(),
                   predecessor, stored}});
  });
  return result;
}

ContextStoreHead SQLiteContextStore::history_head(const ContextStoreFeed& feed) {
  ContextStoreHead head;
  auto rows =
      db_.query(Statement{"SELECT sequence, record_id FROM tarvello_context_history "
                          "WHERE owner_id = $1 AND feed_id = $2 ORDER BY sequence DESC LIMIT 1",
                          {feed.owner_id, feed.feed_id}});
  if (rows.empty()) return head;
  head.sequence = static_cast<std::uint64_t>(sql::to_int(rows[0][0]));
  head.record_id = rows[0][1];
  return head;
}

std::optional<RuntimeHistoryRecord> SQLiteContextStore::history_record_by_message_id(const ContextStoreFeed& feed,
                                                                                     std::string_view message_id) {
  auto rows =
      db_.query(Statement{"SELECT stored_text FROM tarvello_context_history "
                          "WHERE owner_id = $1 AND feed_id = $2 AND message_id = $3",
                          {feed.owner_id, feed.feed_id, std::string(message_id)}});
  if (rows.empty() || !rows[0][0]) return std::nullopt;
  return read_record(feed.owner_id, *rows[0][0]);
}

ContextHistoryRange SQLiteContextStore::snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                                         std::uint64_t through_sequence) {
  rules::check_window(from_sequence, through_sequence, history_head(feed).sequence);
  auto rows =
      db_.query(Statement{"SELECT record_id FROM tarvello_context_history WHERE owner_id = $1 AND "
                          "feed_id = $2 AND sequence BETWEEN $3 AND $4 ORDER BY sequence",
                          {feed.owner_id, feed.feed_id, stored_int(from_sequence), stored_int(through_sequence)}});
  std::vector<std::string> ids;
  for (auto& row : rows) ids.push_back(row[0].value_or(""));
  return rules::make_range(feed, from_sequence, through_sequence, ids);
}

std::vector<RuntimeHistoryRecord> SQLiteContextStore::hydrate_records(const ContextHistoryRange& range) {
  const ContextStoreFeed feed{range.owner_id, range.feed_id};
  rules::check_window(range.from_sequence, range.through_sequence, history_head(feed).sequence);
  auto rows = db_.query(
      Statement{"SELECT stored_text FROM tarvello_context_history WHERE owner_id = $1 AND "
                "feed_id = $2 AND sequence BETWEEN $3 AND $4 ORDER BY sequence",
                {range.owner_id, range.feed_id, stored_int(range.from_sequence), stored_int(range.through_sequence)}});
  std::vector<RuntimeHistoryRecord> records;
  records.reserve(rows.size());
  for (auto& row : rows) {
    try {
      records.push_back(read_record(range.owner_id, row[0].value_or("")));
    } catch (const std::invalid_argument& e) {
      // A stored text that no longer reads is a window that changed.
      throw std::runtime_error("context store: the history window " + range.artifact_uri +
                               " no longer reads back: " + e.what());
    }
  }
  rules::check_hydrated(range, records);
  return records;
}

std::string SQLiteContextStore::hydrate_history(const ContextHistoryRange& range) {
  return rules::history_text(hydrate_records(range));
}

ContextArtifactPutResult SQLiteContextStore::put_artifact(std::string_view owner_id, const ContextArtifact& artifact) {
  const std::string text = artifact.serialize_canonical();
  auto result = ContextArtifactPutResult::Stored;
  db_.transaction([&](sql::Session& s) {
    auto rows =
        s.query(Statement{"SELECT canonical_text FROM tarvello_context_artifacts "
                          "WHERE owner_id = $1 AND artifact_id = $2",
                          {std::string(owner_id), artifact.id()}});
    if (!rows.empty()) {
      result = rows[0][0] == text ? ContextArtifactPutResult::AlreadyPresent : ContextArtifactPutResult::Conflict;
      return;
    }
    s.execute(
        Statement{"INSERT INTO tarvello_context_artifacts (owner_id, artifact_id, canonical_text) "
                  "VALUES ($1, $2, $3)",
                  {std::string(owner_id), artifact.id(), text}});
  });
  return result;
}

std::optional<ContextArtifact> SQLiteContextStore::get_artifact(std::string_view owner_id,
                                                                std::string_view artifact_id) {
  auto rows =
      db_.query(Statement{"SELECT canonical_text FROM tarvello_context_artifacts "
                          "WHERE owner_id = $1 AND artifact_id = $2",
                          {std::string(owner_id), std::string(artifact_id)}});
  if (rows.empty()) return std::nullopt;
  auto artifact = ContextArtifact::parse(rows[0][0].value_or(""));
  if (artifact.id() != artifact_id)
    throw std::runtime_error("context store: the stored artifact " + std::string(artifact_id) +
                             " no longer matches its id");
  return artifact;
}

}  // namespace tarvello
