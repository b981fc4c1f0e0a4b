/*
 * Keeps each feed's history records and each owner's artifacts in two tables of one SQLite
 * database, the records as text that is parsed and checked against its row whenever it is read
 * back. An append is judged against the stored head, position and message id twice, once on a
 * plain read and again inside the write transaction that inserts. Window reads, snapshots and
 * hydration share one path that also refuses gaps, so a caller gets the whole window or an
 * exception. Rows are inserted here but never updated or deleted.
 */
#include "engine/sqlite/sqlite_context_store.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "engine/sqlite/sqlite_schema.h"
#include "sdk/archive/native_archive.h"

namespace tarvello::sqlite {
namespace {

using sql::Row;
using sql::Statement;

constexpr std::int64_t kContextSchemaVersion = 1;
// SQLite integers are signed 64-bit, so this is the largest sequence a row can hold.
constexpr auto kMaxStored = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The primary key allows one record per position of a feed and the UNIQUE constraint one per
// message id, so the database itself refuses a duplicate that got past the checks before the
// insert. Only predecessor_id may be NULL.
const std::vector<std::string> kContextDdl = {
    "CREATE TABLE IF NOT EXISTS tarvello_context_history (owner_id TEXT NOT NULL, feed_id TEXT NOT NULL, "
    "sequence INTEGER NOT NULL, message_id TEXT NOT NULL, record_id TEXT NOT NULL, predecessor_id TEXT, "
    "stored_text TEXT NOT NULL, PRIMARY KEY (owner_id, feed_id, sequence), "
    "UNIQUE (owner_id, feed_id, message_id))",
    "CREATE TABLE IF NOT EXISTS tarvello_context_artifacts (owner_id TEXT NOT NULL, artifact_id TEXT NOT NULL, "
    "canonical_text TEXT NOT NULL, PRIMARY KEY (owner_id, artifact_id))",
};

// For values up to kMaxStored; a larger one would come out negative and name a different row.
std::int64_t stored_int(std::uint64_t n) { return static_cast<std::int64_t>(n); }

// The columns every read of a history row takes, in the order verified()
// reads them.
const std::string kRow = "SELECT sequence, message_id, record_id, predecessor_id, stored_text ";

// Expects a row selected with kRow, since row[0] is printed as the sequence; `what` completes the
// sentence.
[[noreturn]] void edited(const ContextStoreFeed& feed, const sql::Row& row, const std::string& what) {
  throw std::runtime_error("context store: the record stored at sequence " + row[0].value_or("NULL") + " of feed \"" +
                           feed.feed_id + "\" no longer matches its row: " + what);
}

// Reads one history row back and checks that its text is the record the row
// names: the record's id (the digest of its inline form), feed, sequence,
// message id and predecessor must be the row's, and an archived text must
// have been archived for the feed's owner (parse checks that). Every read of
// the history goes through here, so a row edited behind the store's back is
// refused wherever it is read, never handed on as the record asked for. A
// text that does not parse throws what parse throws.
RuntimeHistoryRecord verified(const std::shared_ptr<ovra::NativeArchive>& archive, const ContextStoreFeed& feed,
                              const sql::Row& row) {
  auto record = RuntimeHistoryRecord::parse(row[4].value_or(""), archive, feed.owner_id);
  if (row[2] != record.id()) edited(feed, row, "its text is record " + record.id());
  if (record.feed_id() != feed.feed_id) edited(feed, row, "its text belongs to feed \"" + record.feed_id() + "\"");
  // Columns arrive as text, so the number is compared in its decimal form; a NULL column equals no
  // string and is refused too.
  if (row[0] != std::to_string(record.sequence()))
    edited(feed, row, "its text holds sequence " + std::to_string(record.sequence()));
  if (row[1] != record.message_id()) edited(feed, row, "its text holds message id \"" + record.message_id() + "\"");
  // Both sides may be empty: NULL matches only a record without a predecessor.
  if (row[3] != record.predecessor_id()) edited(feed, row, "its text names another predecessor");
  return record;
}

// What the store holds at the new record's place, read through a connection
// or inside a transaction.
template <class Query>
context_store_rules::AppendView view_of(Query&& query, const std::shared_ptr<ovra::NativeArchive>& archive,
                                        const ContextStoreFeed& feed, const RuntimeHistoryRecord& record) {
  context_store_rules::AppendView view;
  // The newest row is the head. It is verified like any other, so an append onto a damaged head
  // throws instead of chaining to it.
  auto head = query(Statement{kRow + "FROM tarvello_context_history "
                                     "WHERE owner_id = $1 AND feed_id = $2 ORDER BY sequence DESC LIMIT 1",
                              {feed.owner_id, feed.feed_id}});
  if (!head.empty()) {
    auto held = verified(archive, feed, head[0]);
    view.head.sequence = held.sequence();
    view.head.record_id = held.id();
  }
  // A retry finds its record in place only when the stored text still is it.
  if (record.sequence() >= 1 && record.sequence() <= kMaxStored) {
    // Reached only for sequences from 1 to kMaxStored; for others the position is left unset, as
    // the cast would ask for the wrong row.
    auto at = query(Statement{kRow + "FROM tarvello_context_history "
                                     "WHERE owner_id = $1 AND feed_id = $2 AND sequence = $3",
                              {feed.owner_id, feed.feed_id, stored_int(record.sequence())}});
    if (!at.empty()) view.id_at_position = verified(archive, feed, at[0]).id();
  }
  // Existence is enough here, so no text is fetched or verified. On a retry this is true as well,
  // because the record's own row carries the message id.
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
  // Runs before the constructor returns, so every method can count on both tables; if it throws,
  // db_ is already built and is closed as the members unwind.
  sqlite::ensure_schema(db_, "context", kContextSchemaVersion, kContextDdl);
}

// With an archive, the owner id given here must be the one verified() later passes to parse, so
// both take it from the feed.
std::string SQLiteContextStore::stored_form(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record) const {
  if (!archive_) return record.serialize_canonical();
  return record.serialize_canonical(archive_, feed.owner_id);
}

ContextStoreAppendResult SQLiteContextStore::append_history(const ContextStoreFeed& feed,
                                                            const RuntimeHistoryRecord& record,
                                                            const std::optional<std::string>& expected_head) {
  context_store_rules::check_record_feed(feed, record);
  auto read = [this](const Statement& s) { return db_.query(s); };
  // Decided once without the write lock, so that a retry or a plain conflict
  // writes nothing to the archive; decided again inside the transaction.
  if (auto refused = context_store_rules::judge_append(view_of(read, archive_, feed, record), record, expected_head))
    return *refused;
  // Made before the transaction so that the archive's work does not happen under SQLite's write
  // lock. If the second judgement refuses, this text is simply dropped.
  const std::string stored = stored_form(feed, record);

  auto result = ContextStoreAppendResult::Appended;
  // The transaction begins with BEGIN IMMEDIATE, so no other writer can commit between the
  // judgement and the insert. If two processes both saw head 4 and bring a record 5, the second to
  // get the lock judges again with 5 already stored.
  db_.transaction([&](sql::Session& s) {
    // Reads must go through the session here: db_.query would take the database's mutex, which the
    // running transaction already holds.
    auto in_tx = [&s](const Statement& st) { return s.query(st); };
    if (auto refused =
            context_store_rules::judge_append(view_of(in_tx, archive_, feed, record), record, expected_head)) {
      // Returning normally commits a transaction that wrote nothing; the refusal reaches the
      // caller through `result`.
      result = *refused;
      return;
    }
    // A record without a predecessor stores NULL, which reads back as the empty optional
    // verified() expects.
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
  auto rows = db_.query(Statement{kRow + "FROM tarvello_context_history "
                                         "WHERE owner_id = $1 AND feed_id = $2 ORDER BY sequence DESC LIMIT 1",
                                  {feed.owner_id, feed.feed_id}});
  // A feed with no rows gives the default head, not an error.
  if (rows.empty()) return head;
  auto record = verified(archive_, feed, rows[0]);
  head.sequence = record.sequence();
  head.record_id = record.id();
  return head;
}

std::optional<RuntimeHistoryRecord> SQLiteContextStore::history_record_by_message_id(const ContextStoreFeed& feed,
                                                                                     std::string_view message_id) {
  auto rows = db_.query(Statement{kRow + "FROM tarvello_context_history "
                                         "WHERE owner_id = $1 AND feed_id = $2 AND message_id = $3",
                                  {feed.owner_id, feed.feed_id, std::string(message_id)}});
  // The UNIQUE constraint leaves at most one row, so the first is the answer.
  if (rows.empty()) return std::nullopt;
  return verified(archive_, feed, rows[0]);
}

std::vector<RuntimeHistoryRecord> SQLiteContextStore::read_window(const ContextStoreFeed& feed,
                                                                  std::uint64_t from_sequence,
                                                                  std::uint64_t through_sequence) {
  const std::string uri = context_store_rules::window_uri(feed, from_sequence, through_sequence);
  // A stored text that no longer reads is a window that changed.
  auto read_back = [&uri](auto&& read) {
    // Only std::invalid_argument is translated; the std::runtime_error from edited() already names
    // the row and passes through unchanged.
    try {
      return read();
    } catch (const std::invalid_argument& e) {
      throw std::runtime_error("context store: the history window " + uri + " no longer reads back: " + e.what());
    }
  };
  // Only the head read is wrapped, so what check_window itself throws about the bounds keeps its
  // type. The head and the rows are read by separate queries; an append between them only adds a
  // row.
  context_store_rules::check_window(from_sequence, through_sequence,
                                    read_back([&] { return history_head(feed).sequence; }));
  auto rows =
      db_.query(Statement{kRow + "FROM tarvello_context_history WHERE owner_id = $1 AND "
                                 "feed_id = $2 AND sequence BETWEEN $3 AND $4 ORDER BY sequence",
                          {feed.owner_id, feed.feed_id, stored_int(from_sequence), stored_int(through_sequence)}});
  std::vector<RuntimeHistoryRecord> records;
  records.reserve(rows.size());
  for (auto& row : rows) {
    records.push_back(read_back([&] { return verified(archive_, feed, row); }));
    // Rows come in ascending order, so each must hold the next sequence. For a window from 5 with
    // rows 5 and 7, the second push makes the size 2, 5 + 2 - 1 = 6 is expected, and the error
    // names 6.
    if (records.back().sequence() != from_sequence + records.size() - 1)
      throw std::runtime_error("context store: the history window " + uri + " no longer holds its record " +
                               std::to_string(from_sequence + records.size() - 1));
  }
  // Catches what the loop cannot: records missing at the end. Window 5 to 8 with rows 5, 6 and 7
  // passes the loop but has 3 records instead of 4; a window with no rows fails here too.
  if (records.size() != through_sequence - from_sequence + 1)
    throw std::runtime_error("context store: the history window " + uri + " no longer holds all its records");
  return records;
}

ContextHistoryRange SQLiteContextStore::snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                                         std::uint64_t through_sequence) {
  std::vector<std::string> ids;
  // The ids go in sequence order, as read_window returns them, and only after the whole window has
  // been verified.
  for (const auto& record : read_window(feed, from_sequence, through_sequence)) ids.push_back(record.id());
  return context_store_rules::make_range(feed, from_sequence, through_sequence, ids);
}

std::vector<RuntimeHistoryRecord> SQLiteContextStore::hydrate_records(const ContextHistoryRange& range) {
  auto records = read_window({range.owner_id, range.feed_id}, range.from_sequence, range.through_sequence);
  // read_window proves that the rows agree with themselves; this holds them against the range the
  // caller brought.
  context_store_rules::check_hydrated(range, records);
  return records;
}

std::string SQLiteContextStore::hydrate_history(const ContextHistoryRange& range) {
  return context_store_rules::history_text(hydrate_records(range));
}

ContextArtifactPutResult SQLiteContextStore::put_artifact(std::string_view owner_id, const ContextArtifact& artifact) {
  const std::string text = artifact.serialize_canonical();
  auto result = ContextArtifactPutResult::Stored;
  // Lookup and insert share one write transaction, so two writers of the same artifact cannot both
  // find it missing.
  db_.transaction([&](sql::Session& s) {
    auto rows =
        s.query(Statement{"SELECT canonical_text FROM tarvello_context_artifacts "
                          "WHERE owner_id = $1 AND artifact_id = $2",
                          {std::string(owner_id), artifact.id()}});
    if (!rows.empty()) {
      // The texts are compared exactly: the same id with the same text is a harmless repeat, with
      // another text a conflict. The stored row stays as it is either way.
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
  // The parsed artifact must carry the id it was looked up by, so a row whose text was swapped is
  // refused, not returned under the wrong id.
  if (artifact.id() != artifact_id)
    throw std::runtime_error("context store: the stored artifact " + std::string(artifact_id) +
                             " no longer matches its id");
  return artifact;
}

}  // namespace tarvello::sqlite
