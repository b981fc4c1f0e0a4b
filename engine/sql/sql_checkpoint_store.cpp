#include "engine/sql/sql_checkpoint_store.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace tarvello::sql {
namespace {

using graph::Checkpoint;
using graph::PendingWrite;

const char* kCheckpointColumns =
    "SELECT checkpoint_id, thread_id, parent_id, current_node, next_nodes, interrupt_phase, barrier_state, "
    "metadata, channel_versions, channel_blobs, step, created_ms, record_version FROM tarvello_checkpoints ";

const char* kInsertBlob =
    "INSERT INTO tarvello_checkpoint_blobs (thread_id, channel, digest, value) VALUES ($1, $2, $3, $4) "
    "ON CONFLICT DO NOTHING";

// A checkpoint's row: its insert, and the replacement of a row saved before
// under the same id.
constexpr const char* kRowInsert =
    "INSERT INTO tarvello_checkpoints (checkpoint_id, thread_id, parent_id, current_node, next_nodes, "
    "interrupt_phase, barrier_state, metadata, channel_versions, channel_blobs, step, created_ms, record_version) ";
constexpr const char* kRowUpsert =
    "ON CONFLICT (checkpoint_id) DO UPDATE SET thread_id = CASE WHEN tarvello_checkpoints.thread_id = "
    "excluded.thread_id THEN excluded.thread_id END, parent_id = excluded.parent_id, "
    "current_node = excluded.current_node, next_nodes = excluded.next_nodes, "
    "interrupt_phase = excluded.interrupt_phase, barrier_state = excluded.barrier_state, "
    "metadata = excluded.metadata, channel_versions = excluded.channel_versions, "
    "channel_blobs = excluded.channel_blobs, step = excluded.step, created_ms = excluded.created_ms, "
    "record_version = excluded.record_version";

// The row written only while the thread holds every digest the statement
// names from $14 on (the count of them), returning its key when written.
Statement guarded_row(const Statement& row, const std::vector<std::string>& digests) {
  Statement st{std::string(kRowInsert) +
                   "SELECT $1, $2, $3, $4, $5, CAST($6 AS BIGINT), $7, $8, $9, $10, CAST($11 AS BIGINT), "
                   "CAST($12 AS BIGINT), CAST($13 AS BIGINT) WHERE (SELECT count(*) FROM tarvello_checkpoint_blobs "
                   "WHERE thread_id = $2 AND digest IN (",
               row.values};
  for (std::size_t i = 0; i < digests.size(); ++i) {
    st.text += (i ? ", $" : "$") + std::to_string(st.values.size() + 1);
    st.values.emplace_back(digests[i]);
  }
  st.text += ")) = CAST($" + std::to_string(st.values.size() + 1) + " AS BIGINT) " + kRowUpsert + " RETURNING seq";
  st.values.emplace_back(static_cast<std::int64_t>(digests.size()));
  return st;
}

// Values a hold remembers as stored; past them it starts again (and asks).
constexpr std::size_t kMostStoredSeen = 4096;

// The longest column text kept in a checkpoint's row rather than as a blob:
// that of a digest, which the row would hold otherwise.
constexpr std::size_t kInlineText = 64;

// Whether a value may be short enough to sit in the row, told without writing
// it out: a number, a boolean, null, a short string, an empty container.
bool may_sit_inline(const json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().size() + 2 <= kInlineText;
  return v.is_primitive() || v.empty();
}

// The queries asking for `digests` of a thread: one per chunk of digests,
// every digest a bound value. `select` ends "WHERE thread_id = $1 AND".
std::vector<Statement> digest_queries(const std::string& select, const std::string& thread,
                                      const std::vector<std::string>& digests) {
  constexpr std::size_t kChunk = 400;
  std::vector<Statement> out;
  for (std::size_t from = 0; from < digests.size(); from += kChunk) {
    Statement st{select + " digest IN (", {thread}};
    for (std::size_t i = from; i < std::min(digests.size(), from + kChunk); ++i) {
      st.text += (i == from ? "$" : ", $") + std::to_string(st.values.size() + 1);
      st.values.emplace_back(digests[i]);
    }
    st.text += ")";
    out.push_back(std::move(st));
  }
  return out;
}

// A checkpoint row's fields, all but its channel values, which the returned
// layout names by digest.
json read_checkpoint_row(Row& row, Checkpoint& c) {
  c.id = text_of(row[0]);
  c.thread_id = text_of(row[1]);
  c.parent_id = text_of(row[2]);
  c.current_node = text_of(row[3]);
  c.next_nodes = parse_column(row[4], "next nodes").get<std::vector<std::string>>();
  c.interrupt_phase = static_cast<graph::CheckpointPhase>(to_int(row[5]));
  graph::check_loaded_checkpoint(c);
  const json barriers = parse_column(row[6], "barrier state");
  for (const auto& [node, arrived] : barriers.items()) c.barrier_state[node] = arrived.get<std::set<std::string>>();
  c.metadata = parse_column(row[7], "metadata");
  c.channel_versions = parse_column(row[8], "channel versions");
  json layout = parse_column(row[9], "channel layout");
  c.step = to_int(row[10]);
  c.timestamp = to_int(row[11]);
  c.schema_version = static_cast<std::uint32_t>(to_int(row[12]));
  return layout;
}

}  // namespace

std::int64_t to_int(const std::optional<std::string>& column) {
  if (!column) throw std::runtime_error("checkpoint store: unexpected NULL number");
  try {
    return std::stoll(*column);
  } catch (const std::exception&) {
    throw std::runtime_error("checkpoint store: stored value is not a number");
  }
}

std::unique_ptr<ThreadLock> Database::try_lock_thread(const std::string&) { return nullptr; }

std::vector<std::vector<Row>> Database::write_batch_rows(const std::vector<Statement>& statements) {
  std::vector<std::vector<Row>> rows;
  run_transaction([&](Session& s) {
    for (const auto& st : statements) rows.push_back(s.query(st));
  });
  return rows;
}

void Database::read_then_write(const std::vector<Statement>& reads, const WritesFrom& then) {
  run_transaction([&](Session& s) {
    std::vector<std::vector<Row>> rows;
    rows.reserve(reads.size());
    for (const auto& st : reads) rows.push_back(s.query(st));
    for (const auto& st : then(std::move(rows))) s.execute(st);
  });
}

SqlCheckpointStore::SqlCheckpointStore(std::unique_ptr<Database> database, const Dialect& dialect)
    : db_(std::move(database)),
      text_keeps_nul_(dialect.text_keeps_nul),
      thread_lock_(dialect.thread_lock),
      guarded_saves_(dialect.guarded_saves),
      schema_version_(1 + static_cast<std::int64_t>(dialect.upgrades.size())) {
  create_schema(dialect);
}

// The version this database's schema was made at, or nothing when it has none
// yet (the table is missing) or cannot say.
std::optional<std::int64_t> SqlCheckpointStore::stored_schema_version() {
  try {
    auto rows = db_->query(
        Statement{"SELECT version FROM tarvello_schema_version WHERE component = $1", {std::string("checkpoints")}});
    if (!rows.empty()) return to_int(rows[0][0]);
  } catch (const std::exception&) {
    // No schema yet: the transaction below makes it.
  }
  return std::nullopt;
}

void SqlCheckpointStore::create_schema(const Dialect& d) {
  // A store opened on a database that already holds this schema runs no DDL:
  // PostgreSQL's CREATE INDEX IF NOT EXISTS locks its table even when the index
  // exists, and so deadlocks against a writer of another connection that holds a
  // second table of the schema.
  if (stored_schema_version() == schema_version_) return;
  const std::string key = d.serial_key;
  const std::vector<std::string> ddl = {
      "CREATE TABLE IF NOT EXISTS tarvello_schema_version (component TEXT PRIMARY KEY, version BIGINT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS tarvello_checkpoints (seq " + key +
          ", checkpoint_id TEXT NOT NULL UNIQUE, thread_id TEXT NOT NULL, parent_id TEXT NOT NULL, "
          "current_node TEXT NOT NULL, next_nodes TEXT NOT NULL, interrupt_phase BIGINT NOT NULL, "
          "barrier_state TEXT NOT NULL, metadata TEXT NOT NULL, channel_versions TEXT NOT NULL, "
          "channel_blobs TEXT NOT NULL, step BIGINT NOT NULL, created_ms BIGINT NOT NULL, "
          "record_version BIGINT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS tarvello_checkpoints_thread ON tarvello_checkpoints (thread_id, seq)",
      std::string("CREATE TABLE IF NOT EXISTS tarvello_checkpoint_blobs ") + kBlobColumns,
      "CREATE TABLE IF NOT EXISTS tarvello_checkpoint_writes (seq " + key +
          ", thread_id TEXT NOT NULL, parent_checkpoint_id TEXT NOT NULL, task_id TEXT NOT NULL, "
          "task_path TEXT NOT NULL, node_name TEXT NOT NULL, writes TEXT NOT NULL, command TEXT NOT NULL, "
          "sends TEXT NOT NULL, step BIGINT NOT NULL, created_ms BIGINT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS tarvello_checkpoint_writes_parent ON tarvello_checkpoint_writes "
      "(thread_id, parent_checkpoint_id, seq)",
      "CREATE TABLE IF NOT EXISTS tarvello_budget_banks (thread_id TEXT PRIMARY KEY, token_budget BIGINT NOT NULL, "
      "charged BIGINT NOT NULL, reserved BIGINT NOT NULL, lease_id TEXT NOT NULL, run_id TEXT NOT NULL, "
      "owner_scope TEXT NOT NULL, updated_ms BIGINT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS tarvello_budget_effects (thread_id TEXT NOT NULL, effect_key TEXT NOT NULL, "
      "lease_id TEXT NOT NULL, provider TEXT NOT NULL, reserved BIGINT NOT NULL, charged BIGINT NOT NULL, "
      "authority_charged BIGINT NOT NULL, state TEXT NOT NULL, PRIMARY KEY (thread_id, effect_key))",
  };
  std::int64_t found = 0;
  db_->transaction([&](Session& s) {
    if (!d.schema_lock.empty()) s.query(Statement{d.schema_lock, {}});
    for (const auto& text : ddl) s.execute(Statement{text, {}});
    s.execute(
        Statement{"INSERT INTO tarvello_schema_version (component, version) VALUES ($1, $2) "
                  "ON CONFLICT DO NOTHING",
                  {std::string("checkpoints"), schema_version_}});
    auto rows = s.query(
        Statement{"SELECT version FROM tarvello_schema_version WHERE component = $1", {std::string("checkpoints")}});
    found = rows.empty() ? 0 : to_int(rows[0][0]);
    // A database an earlier build made is brought up to this one's layout
    // step by step, in this transaction: all of it or none.
    if (found < 1 || found >= schema_version_) return;
    for (auto step = static_cast<std::size_t>(found - 1); step < d.upgrades.size(); ++step)
      for (const auto& text : d.upgrades[step]) s.execute(Statement{text, {}});
    s.execute(Statement{"UPDATE tarvello_schema_version SET version = $2 WHERE component = $1",
                        {std::string("checkpoints"), schema_version_}});
    found = schema_version_;
  });
  if (found != schema_version_)
    throw std::runtime_error("checkpoint store: the database holds checkpoint schema version " + std::to_string(found) +
                             ", this build reads version " + std::to_string(schema_version_));
}

// One checkpoint's blobs and row. The row replaces one saved before under
// the same id on the same thread; under another thread its thread_id would
// become NULL, which the column refuses: the transaction fails and nothing is
// written. A blob carries its text unless the value is known and large. A
// channel value whose text is no longer than a digest sits in the row itself
// (`[name, null, text]`): a blob row of its own would cost more statements and
// pages than the value, and a checkpoint whose values are all small is one
// statement.
SqlCheckpointStore::PreparedSave SqlCheckpointStore::prepare_save(const Checkpoint& c) {
  graph::check_checkpoint(c);
  PreparedSave out;
  out.thread_id = c.thread_id;
  auto& blobs = out.blobs;
  auto blob = [&](const std::string& channel, const json& value, const graph::ChannelValues::Value* shared) {
    Blob b{channel, {}, nullptr, {}, true, &value};
    std::optional<SavedValues::Known> k = shared && *shared ? saved_.known(*shared, channel) : std::nullopt;
    if (k) {
      b.digest = std::move(k->digest);
      b.known_text = std::move(k->text);
      b.made = b.known_text != nullptr;
    } else {
      b.text = column_text(value);
      b.digest = digest_of(channel, b.text);
      if (shared && *shared) saved_.remember(*shared, channel, b.digest, b.text);
    }
    blobs.push_back(std::move(b));
    return blobs.back().digest;
  };
  json layout;
  if (c.channel_values.is_object()) {
    static const json kNull;
    json entries = json::array();
    for (std::size_t i = 0; i < c.channel_values.size(); ++i) {
      const auto& value = c.channel_values.value(i);
      const std::string& channel = c.channel_values.name(i);
      const json& v = value ? *value : kNull;
      if (may_sit_inline(v)) {
        std::string text = column_text(v);
        if (text.size() <= kInlineText) {
          entries.push_back(json::array({channel, nullptr, std::move(text)}));
          continue;
        }
      }
      entries.push_back(json::array({channel, blob(channel, v, &value)}));
    }
    layout = json{{"channels", std::move(entries)}};
  } else {
    layout = json{{"value", blob(std::string(), c.channel_values.other(), nullptr)}};
  }
  json barriers = json::object();
  for (const auto& [node, arrived] : c.barrier_state) barriers[node] = json(arrived);
  out.row = Statement{
      std::string(kRowInsert) + "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) " + kRowUpsert,
      {c.id, c.thread_id, c.parent_id, c.current_node, json(c.next_nodes).dump(),
       static_cast<std::int64_t>(c.interrupt_phase), barriers.dump(), column_text(c.metadata.to_json()),
       column_text(c.channel_versions.to_json()), layout.dump(), c.step, c.timestamp,
       static_cast<std::int64_t>(c.schema_version)}};
  return out;
}

Statement SqlCheckpointStore::thread_lock(const std::string& thread_id) const {
  return Statement{thread_lock_, {thread_id}};
}

bool SqlCheckpointStore::write_checkpoint(Database& db, PreparedSave& p, const std::vector<Statement>& reads,
                                          const std::function<bool(const std::vector<std::vector<Row>>&)>& accept,
                                          std::vector<Statement> also) {
  std::vector<Statement> first;
  if (!thread_lock_.empty()) first.push_back(thread_lock(p.thread_id));
  const std::size_t own_from = first.size();
  first.insert(first.end(), reads.begin(), reads.end());
  const std::size_t held_from = first.size();
  // Which of the known large values the database still holds, beside those
  // the hold has seen stored.
  auto seen_stored = [&](const std::string& digest) { return p.stored && p.stored->count(digest); };
  std::vector<std::string> asked;
  for (const Blob& b : p.blobs)
    if (!b.made && !seen_stored(b.digest)) asked.push_back(b.digest);
  // What the hold sees stored once the save is: every value but a small one,
  // which is written again each time instead.
  std::vector<std::string> stored_now;
  if (p.stored)
    for (const Blob& b : p.blobs)
      if (!b.known_text) stored_now.push_back(b.digest);
  auto remember_stored = [&] {
    if (!p.stored) return;
    if (p.stored->size() + stored_now.size() > kMostStoredSeen) p.stored->clear();
    p.stored->insert(stored_now.begin(), stored_now.end());
  };
  if (unaskable(p.thread_id)) asked.clear();  // the write fails as it always did
  if (guarded_saves_ && !asked.empty() && asked.size() <= 400 && reads.empty() && !accept && also.empty()) {
    if (write_guarded(db, p, asked)) {
      remember_stored();
      return true;
    }
    asked.clear();  // the asking way, now for the values the batch wrote too
    for (const Blob& b : p.blobs) asked.push_back(b.digest);
  }
  for (auto& st :
       digest_queries("SELECT digest FROM tarvello_checkpoint_blobs WHERE thread_id = $1 AND", p.thread_id, asked))
    first.push_back(std::move(st));
  auto writes = [&](const std::set<std::string>& held) {
    std::vector<Statement> out;
    out.reserve(p.blobs.size() + 1 + also.size());
    for (Blob& b : p.blobs) {
      if ((!b.made && held.count(b.digest)) || seen_stored(b.digest)) continue;
      std::string text = b.known_text ? *b.known_text : b.made ? std::move(b.text) : column_text(*b.value);
      out.push_back(Statement{kInsertBlob, {p.thread_id, std::move(b.channel), std::move(b.digest), std::move(text)}});
    }
    out.push_back(std::move(p.row));
    for (auto& st : also) out.push_back(std::move(st));
    return out;
  };
  if (first.size() == own_from && !accept) {
    // Nothing to read: the lock and the writes go as one batch.
    std::vector<Statement> batch = std::move(first);
    for (auto& st : writes({})) batch.push_back(std::move(st));
    db.write_batch(batch);
    remember_stored();
    return true;
  }
  bool written = false;
  db.read_then_write(first, [&](std::vector<std::vector<Row>> rows) {
    if (accept && !accept({rows.begin() + static_cast<std::ptrdiff_t>(own_from),
                           rows.begin() + static_cast<std::ptrdiff_t>(held_from)}))
      return std::vector<Statement>{};
    std::set<std::string> held;
    for (std::size_t i = held_from; i < rows.size(); ++i)
      for (const auto& row : rows[i]) held.insert(text_of(row[0]));
    written = true;
    return writes(held);
  });
  if (written) remember_stored();
  return written;
}

// One round trip where the database is a server: the new values and a row
// written only while the thread still holds the known large values. When it
// no longer does (another store object or process deleted the thread), the
// row is not written, and the save goes the asking way; the values this batch
// wrote are then found held.
bool SqlCheckpointStore::write_guarded(Database& db, PreparedSave& p, const std::vector<std::string>& asked) {
  std::vector<Statement> batch;
  batch.reserve(p.blobs.size() + 2);
  if (!thread_lock_.empty()) batch.push_back(thread_lock(p.thread_id));
  for (Blob& b : p.blobs) {
    if (!b.made || (p.stored && p.stored->count(b.digest))) continue;
    std::string text = b.known_text ? *b.known_text : std::move(b.text);
    batch.push_back(Statement{kInsertBlob, {p.thread_id, b.channel, b.digest, std::move(text)}});
    b.made = false;  // written now: asked for, should the row wait for the asking way
    b.known_text.reset();
  }
  batch.push_back(guarded_row(p.row, asked));
  auto rows = db.write_batch_rows(batch);
  return !rows.back().empty();
}

void SqlCheckpointStore::save(const Checkpoint& checkpoint) { save_to(*db_, checkpoint); }

bool SqlCheckpointStore::save_if_latest(const Checkpoint& checkpoint, const std::string& latest_id) {
  return save_if_latest_to(*db_, checkpoint, latest_id);
}

void SqlCheckpointStore::save_to(Database& db, const Checkpoint& checkpoint, StoredValues* stored) {
  auto prepared = prepare_save(checkpoint);
  prepared.stored = stored;
  try {
    write_checkpoint(db, prepared, {}, nullptr);
  } catch (const std::exception&) {
    rethrow_save_failure(checkpoint);
  }
}

// The check and the save in one transaction, which the thread's lock (or
// SQLite's one writer) keeps apart from every other such transaction: of two
// callers expecting the same latest checkpoint, the second sees the first's.
bool SqlCheckpointStore::save_if_latest_to(Database& db, const Checkpoint& checkpoint, const std::string& latest_id,
                                           StoredValues* stored) {
  auto prepared = prepare_save(checkpoint);
  prepared.stored = stored;
  if (unaskable(checkpoint.thread_id)) return false;
  try {
    return write_checkpoint(
        db, prepared,
        {Statement{"SELECT checkpoint_id FROM tarvello_checkpoints WHERE thread_id = $1 ORDER BY seq DESC LIMIT 1",
                   {checkpoint.thread_id}}},
        [&](const std::vector<std::vector<Row>>& rows) {
          return !rows[0].empty() && text_of(rows[0][0][0]) == latest_id;
        });
  } catch (const std::exception&) {
    rethrow_save_failure(checkpoint);
  }
}

// --- holds ------------------------------------------------------------------

// A hold of one thread: the database's lock, and the writes of the thread made
// where it is held.
class SqlThreadLease : public graph::ThreadLease {
 public:
  SqlThreadLease(SqlCheckpointStore& store, std::string thread_id, std::unique_ptr<ThreadLock> lock)
      : store_(store), thread_id_(std::move(thread_id)), lock_(std::move(lock)) {}

  void save(const Checkpoint& checkpoint) override {
    store_.save_to(writer(checkpoint.thread_id), checkpoint, &stored_);
  }
  bool save_if_latest(const Checkpoint& checkpoint, const std::string& latest_id) override {
    return store_.save_if_latest_to(writer(checkpoint.thread_id), checkpoint, latest_id, &stored_);
  }
  void put_writes(const std::string& parent_checkpoint_id, const PendingWrite& write) override {
    store_.put_writes_to(writer(thread_id_), thread_id_, parent_checkpoint_id, write);
  }
  void delete_thread() override {
    stored_.clear();
    store_.delete_rows(writer(thread_id_), thread_id_);
  }
  void interrupt() noexcept override { lock_->interrupt(); }

 private:
  // A hold covers its own thread's writes alone.
  Database& writer(const std::string& thread_id) {
    if (thread_id != thread_id_)
      throw std::logic_error("checkpoint store: a write of thread '" + thread_id + "' through the hold of thread '" +
                             thread_id_ + "'");
    return lock_->writer();
  }

  SqlCheckpointStore& store_;
  std::string thread_id_;
  std::unique_ptr<ThreadLock> lock_;
  SqlCheckpointStore::StoredValues stored_;  // seen stored while the hold lasts
};

std::unique_ptr<graph::ThreadLease> SqlCheckpointStore::try_hold_thread(const std::string& thread_id) {
  if (!db_->keeps_holds()) return CheckpointStore::try_hold_thread(thread_id);
  std::unique_ptr<ThreadLock> lock = db_->try_lock_thread(thread_id);
  if (!lock) return nullptr;
  return std::make_unique<SqlThreadLease>(*this, thread_id, std::move(lock));
}

std::string SqlCheckpointStore::thread_scope() const {
  std::string scope = db_->scope();
  return scope.empty() ? CheckpointStore::thread_scope() : scope;
}

void SqlCheckpointStore::rethrow_save_failure(const Checkpoint& c) {
  std::exception_ptr failure = std::current_exception();
  std::optional<std::string> owner;
  try {
    auto rows = db_->query(Statement{"SELECT thread_id FROM tarvello_checkpoints WHERE checkpoint_id = $1", {c.id}});
    if (!rows.empty()) owner = text_of(rows[0][0]);
  } catch (const std::exception&) {
    // The database cannot tell: the save's own failure is the answer.
  }
  if (owner && *owner != c.thread_id)
    throw std::invalid_argument("checkpoint store: Checkpoint.id '" + c.id +
                                "' already names a checkpoint of thread '" + *owner +
                                "'; it cannot be saved again under thread '" + c.thread_id + "'");
  std::rethrow_exception(failure);
}

bool SqlCheckpointStore::unaskable(const std::string& key) const noexcept {
  return !text_keeps_nul_ && graph::has_nul(key);
}

// Values already parsed come from the memory of saved values; the rest from
// the database.
std::unordered_map<std::string, std::shared_ptr<const json>> SqlCheckpointStore::channel_values(
    std::map<std::string, std::set<std::string>>& wanted,
    const std::unordered_map<std::string, std::string>& channel_of) {
  std::unordered_map<std::string, std::shared_ptr<const json>> values;
  for (auto& [thread, digests] : wanted) saved_.take_parsed(digests, values);
  for (const auto& [thread, digests] : wanted) {
    const std::vector<std::string> all(digests.begin(), digests.end());
    for (const auto& st :
         digest_queries("SELECT digest, value FROM tarvello_checkpoint_blobs WHERE thread_id = $1 AND", thread, all)) {
      for (auto& row : db_->query(st)) {
        auto value = std::shared_ptr<const json>(make_committed(parse_value(row[1])));
        saved_.keep_parsed(text_of(row[0]), value, text_of(row[1]).size());
        // Saving the value again (unchanged in a resumed run) costs no dump.
        if (auto channel = channel_of.find(text_of(row[0])); channel != channel_of.end())
          saved_.remember(value, channel->second, text_of(row[0]), text_of(row[1]));
        values.emplace(text_of(row[0]), std::move(value));
      }
    }
  }
  return values;
}

std::vector<Checkpoint> SqlCheckpointStore::load_rows(std::vector<Row> rows, const std::string&) {
  struct Pending {
    Checkpoint c;
    json layout;
  };
  std::vector<Pending> loaded;
  loaded.reserve(rows.size());
  std::map<std::string, std::set<std::string>> wanted;      // thread -> digests
  std::unordered_map<std::string, std::string> channel_of;  // digest -> channel
  for (auto& row : rows) {
    Pending p;
    Checkpoint& c = p.c;
    p.layout = read_checkpoint_row(row, c);
    auto& digests = wanted[c.thread_id];
    if (p.layout.contains("channels")) {
      for (const auto& entry : p.layout["channels"]) {
        if (entry[1].is_null()) continue;  // a value in the row itself
        digests.insert(entry[1].get<std::string>());
        channel_of.emplace(entry[1].get<std::string>(), entry[0].get<std::string>());
      }
    } else {
      digests.insert(p.layout["value"].get<std::string>());
    }
    loaded.push_back(std::move(p));
  }
  const auto values = channel_values(wanted, channel_of);
  // Checkpoints share the parsed values, as the engine's own checkpoints
  // share unchanged channels: nothing writes through them.
  auto value_of = [&](const std::string& digest, const std::string& id) -> const std::shared_ptr<const json>& {
    auto it = values.find(digest);
    if (it == values.end())
      throw std::runtime_error("checkpoint store: checkpoint " + id +
                               " refers to a channel value that is gone (thread deleted meanwhile?)");
    return it->second;
  };
  std::vector<Checkpoint> out;
  out.reserve(loaded.size());
  for (auto& p : loaded) {
    Checkpoint& c = p.c;
    if (p.layout.contains("channels")) {
      c.channel_values = json::object();
      for (const auto& entry : p.layout["channels"]) {
        if (entry[1].is_null())
          c.channel_values.set(entry[0].get<std::string>(), make_committed(parse_value(entry[2].get<std::string>())));
        else
          c.channel_values.set(entry[0].get<std::string>(), value_of(entry[1].get<std::string>(), c.id));
      }
    } else {
      c.channel_values = *value_of(p.layout["value"].get<std::string>(), c.id);
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<Checkpoint> SqlCheckpointStore::load_latest(const std::string& thread_id) {
  if (unaskable(thread_id)) return std::nullopt;
  auto rows = db_->query(
      Statement{std::string(kCheckpointColumns) + "WHERE thread_id = $1 ORDER BY seq DESC LIMIT 1", {thread_id}});
  auto loaded = load_rows(std::move(rows), thread_id);
  if (loaded.empty()) return std::nullopt;
  return std::move(loaded.front());
}

std::optional<Checkpoint> SqlCheckpointStore::load_by_id(const std::string& checkpoint_id) {
  if (unaskable(checkpoint_id)) return std::nullopt;
  auto rows = db_->query(Statement{std::string(kCheckpointColumns) + "WHERE checkpoint_id = $1", {checkpoint_id}});
  auto loaded = load_rows(std::move(rows), std::string());
  if (loaded.empty()) return std::nullopt;
  return std::move(loaded.front());
}

std::vector<Checkpoint> SqlCheckpointStore::list(const std::string& thread_id, std::int32_t limit) {
  if (limit <= 0 || unaskable(thread_id)) return {};
  auto rows = db_->query(Statement{std::string(kCheckpointColumns) + "WHERE thread_id = $1 ORDER BY seq DESC LIMIT $2",
                                   {thread_id, static_cast<std::int64_t>(limit)}});
  return load_rows(std::move(rows), thread_id);
}

void SqlCheckpointStore::delete_thread(const std::string& thread_id) {
  // Never under a run of the thread, which would write the thread again.
  graph::with_thread_held(*this, thread_id, "delete_thread", [&](graph::ThreadLease* lease) {
    if (lease)
      lease->delete_thread();
    else
      delete_rows(*db_, thread_id);
  });
}

void SqlCheckpointStore::delete_rows(Database& db, const std::string& thread_id) {
  if (unaskable(thread_id)) return;
  // Under the thread's lock, so that no save of the thread commits between
  // the deletes (keeping its row and losing its values).
  std::vector<Statement> batch;
  if (!thread_lock_.empty()) batch.push_back(thread_lock(thread_id));
  for (auto& st : {
           Statement{"DELETE FROM tarvello_checkpoint_writes WHERE thread_id = $1", {thread_id}},
           Statement{"DELETE FROM tarvello_checkpoints WHERE thread_id = $1", {thread_id}},
           Statement{"DELETE FROM tarvello_checkpoint_blobs WHERE thread_id = $1", {thread_id}},
       })
    batch.push_back(st);
  db.write_batch(batch);
}

void SqlCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                    const PendingWrite& w) {
  put_writes_to(*db_, thread_id, parent_checkpoint_id, w);
}

void SqlCheckpointStore::put_writes_to(Database& db, const std::string& thread_id,
                                       const std::string& parent_checkpoint_id, const PendingWrite& w) {
  graph::check_pending_write(thread_id, parent_checkpoint_id, w);
  db.write_batch({Statement{
      "INSERT INTO tarvello_checkpoint_writes (thread_id, parent_checkpoint_id, task_id, task_path, node_name, "
      "writes, command, sends, step, created_ms) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
      {thread_id, parent_checkpoint_id, w.task_id, w.task_path, w.node_name, column_text(w.writes),
       column_text(w.command), column_text(w.sends), w.step, w.timestamp}}});
}

std::vector<PendingWrite> SqlCheckpointStore::get_writes(const std::string& thread_id,
                                                         const std::string& parent_checkpoint_id) {
  if (unaskable(thread_id) || unaskable(parent_checkpoint_id)) return {};
  auto rows = db_->query(Statement{
      "SELECT task_id, task_path, node_name, writes, command, sends, step, created_ms FROM tarvello_checkpoint_writes "
      "WHERE thread_id = $1 AND parent_checkpoint_id = $2 ORDER BY seq",
      {thread_id, parent_checkpoint_id}});
  std::vector<PendingWrite> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    PendingWrite w;
    w.task_id = text_of(row[0]);
    w.task_path = text_of(row[1]);
    w.node_name = text_of(row[2]);
    w.writes = parse_column(row[3], "pending writes");
    w.command = parse_column(row[4], "pending command");
    w.sends = parse_column(row[5], "pending sends");
    w.step = to_int(row[6]);
    w.timestamp = to_int(row[7]);
    out.push_back(std::move(w));
  }
  return out;
}

void SqlCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
  if (unaskable(thread_id) || unaskable(parent_checkpoint_id)) return;
  db_->write_batch(
      {Statement{"DELETE FROM tarvello_checkpoint_writes WHERE thread_id = $1 AND parent_checkpoint_id = $2",
                 {thread_id, parent_checkpoint_id}}});
}

std::size_t SqlCheckpointStore::blob_count() {
  auto rows = db_->query(Statement{"SELECT COUNT(*) FROM tarvello_checkpoint_blobs", {}});
  return static_cast<std::size_t>(to_int(rows.at(0).at(0)));
}

}  // namespace tarvello::sql
