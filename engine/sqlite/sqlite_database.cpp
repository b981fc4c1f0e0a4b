#include "engine/sqlite/sqlite_database.h"

#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/core/base/worker_pool.h"

namespace tarvello::sqlite {
namespace {

// Statements built with variable IN lists would grow the cache without end;
// past this size it starts again.
constexpr std::size_t kCacheLimit = 128;

// $1, $2, ... become ?1, ?2, ...: SQLite's numbered form of the same thing.
std::string sqlite_placeholders(const std::string& text) {
  std::string out = text;
  for (std::size_t i = 0; i + 1 < out.size(); ++i)
    if (out[i] == '$' && std::isdigit(static_cast<unsigned char>(out[i + 1]))) out[i] = '?';
  return out;
}

const char* pragma_of(Synchronous s) {
  switch (s) {
    case Synchronous::Off: return "PRAGMA synchronous=OFF";
    case Synchronous::Normal: return "PRAGMA synchronous=NORMAL";
    case Synchronous::Full: break;
  }
  return "PRAGMA synchronous=FULL";
}

// A "file:" URI may ask for another durability level with ?synchronous=off,
// normal or full; plain paths keep the options' level.
Synchronous synchronous_of(sqlite3_filename file, Synchronous fallback) {
  const char* asked = file ? sqlite3_uri_parameter(file, "synchronous") : nullptr;
  if (!asked) return fallback;
  std::string value(asked);
  for (auto& ch : value) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (value == "off") return Synchronous::Off;
  if (value == "normal") return Synchronous::Normal;
  if (value == "full") return Synchronous::Full;
  throw Error("SQLite URI parameter synchronous must be off, normal or full", SQLITE_MISUSE);
}

// Why a file path could not be opened for writing, as far as the file system
// tells; SQLite itself says only "unable to open database file". Empty for
// URIs, in-memory databases and causes it cannot see.
std::string open_failure_reason(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return {};
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path file(path);
  if (fs::is_directory(file, ec)) return "; the path is a directory, not a database file";
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  if (!fs::is_directory(dir, ec)) return "; the directory \"" + dir.string() + "\" does not exist";
  // The database and its WAL and shared-memory files live beside it.
  if (::access(dir.c_str(), W_OK) != 0)
    return "; the directory \"" + dir.string() + "\" is not writable (a read-only mount or its permissions)";
  if (fs::exists(file, ec) && ::access(file.c_str(), W_OK) != 0)
    return "; the file is not writable (a read-only mount or its permissions)";
  return {};
}

// Two paths SQLite would take without complaint that lose or show what they
// should not. An empty one (an unset environment variable, most often) opens
// a private temporary database, gone at exit with every record in it. A
// PostgreSQL URI would become a file name, and every message about the file
// would carry its password: it is never shown, as the PostgreSQL store never
// shows a connection string.
void refuse_misplaced_path(const std::string& path) {
  if (path.empty())
    throw Error(
        "cannot open SQLite database: the path is empty, which SQLite would take as a private temporary "
        "database deleted at exit; give a file path (or \":memory:\" for a store that lives only in "
        "this process)",
        SQLITE_MISUSE);
  std::string scheme = path.substr(0, path.find("://"));
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (path.find("://") != std::string::npos && (scheme == "postgresql" || scheme == "postgres"))
    throw Error(
        "cannot open SQLite database: the path given is a PostgreSQL connection URI (not shown: it may "
        "hold a password), not a file path; give it to a PostgreSQL store instead (PostgresCheckpointStore "
        "for checkpoints)",
        SQLITE_MISUSE);
}

bool open_failure(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY || primary == SQLITE_IOERR || primary == SQLITE_PERM;
}

// Resets a statement whatever way the step loop ends, so it never keeps a
// read transaction open or holds values that are gone.
struct ResetOnExit {
  sqlite3_stmt* stmt;
  ~ResetOnExit() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

// SQLite's own process-wide locks (its allocator's, its table of file locks,
// its page cache's, its randomness', its list of file systems), taken around
// every fork, outermost first, so that a forked child never finds one held by
// a thread it does not have: any SQLite call of the child would wait for it
// for ever. They are held for moments (and the stores' own locks, under which
// their connections are used, are taken around the fork before them).
void hold_sqlite_locks_across_fork() {
  static const bool held = [] {
    sqlite3_initialize();
    std::vector<sqlite3_mutex*> locks;
    for (int id : {SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_VFS1, SQLITE_MUTEX_STATIC_LRU,
                   SQLITE_MUTEX_STATIC_PRNG, SQLITE_MUTEX_STATIC_MEM})
      if (sqlite3_mutex* lock = sqlite3_mutex_alloc(id)) locks.push_back(lock);
    auto leave = [locks] {
      for (auto it = locks.rbegin(); it != locks.rend(); ++it) sqlite3_mutex_leave(*it);
    };
    ovra::fork::on_fork(
        [locks] {
          for (sqlite3_mutex* lock : locks) sqlite3_mutex_enter(lock);
        },
        leave, leave);
    return true;
  }();
  static_cast<void>(held);
}

}  // namespace

Connection::Connection(std::string path, const Options& options)
    : path_(std::move(path)), busy_timeout_(std::max(options.busy_timeout_ms, 0)) {
  refuse_misplaced_path(path_);
  hold_sqlite_locks_across_fork();
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  const int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error("cannot open SQLite database \"" + path_ + "\": " + message + open_failure_reason(path_), rc);
  }
  try {
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_handler(db_, &Connection::busy_wait, this);
    // An in-memory database answers "memory" and stays so; that is fine.
    // While another connection turns a new file to WAL, SQLite answers
    // "database is locked" at once, without its busy handler: a store opened
    // beside another on one new file waits here as a busy one would.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.busy_timeout_ms);
    for (int attempt = 0;; ++attempt) {
      try {
        execute_script("PRAGMA journal_mode=WAL");
        execute_script(pragma_of(synchronous_of(sqlite3_db_filename(db_, "main"), options.synchronous)));
        break;
      } catch (const Error& e) {
        if ((e.code() & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= until || wait_interrupted()) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 + attempt, 20)));
      }
    }
  } catch (const Error& e) {
    sqlite3_close(db_);
    db_ = nullptr;
    // A file that opens but cannot be written (a read-only mount) fails
    // only at the first statement.
    if (open_failure(e.code())) throw Error(e.what() + open_failure_reason(path_), e.code());
    throw;
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

int Connection::busy_wait(void* connection, int count) noexcept {
  auto& self = *static_cast<Connection*>(connection);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) self.busy_since_ = now;
  if (self.interrupted() || wait_interrupted() || now - self.busy_since_ >= self.busy_timeout_) return 0;
  // Short sleeps at first (a lock held for a moment), then the signal-poll
  // period, so an interrupted wait ends within it.
  static constexpr int kSleepsMs[] = {1, 2, 5, 10, 15, 20};
  constexpr int kLast = static_cast<int>(std::size(kSleepsMs)) - 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(kSleepsMs[std::min(count, kLast)]));
  return 1;
}

Connection::~Connection() {
  for (auto& [text, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

void Connection::fail(const std::string& what, int code) const {
  throw Error("SQLite error on \"" + path_ + "\" (" + what + "): " + sqlite3_errmsg(db_), code);
}

sqlite3_stmt* Connection::prepare(const std::string& text) {
  auto it = statements_.find(text);
  if (it != statements_.end()) return it->second;
  if (statements_.size() >= kCacheLimit) {
    for (auto& [t, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
  }
  const std::string native = sqlite_placeholders(text);
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, native.c_str(), static_cast<int>(native.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt, nullptr);
  if (rc != SQLITE_OK) fail("prepare", rc);
  statements_.emplace(text, stmt);
  return stmt;
}

std::string Connection::file_name() const {
  const char* name = sqlite3_db_filename(db_, "main");
  return name ? std::string(name) : std::string();
}

void Connection::set_interruption(const Interruption* interruption) noexcept {
  std::lock_guard<std::mutex> lock(interrupt_mutex_);
  interruption_ = interruption;
}

void Connection::interrupt(const Interruption* interruption) noexcept {
  std::lock_guard<std::mutex> lock(interrupt_mutex_);
  // Another caller's call is left alone.
  if (interruption && interruption_ == interruption) sqlite3_interrupt(db_);
}

std::int64_t Connection::run(const sql::Statement& statement, std::vector<sql::Row>* rows) {
  if (interrupted())
    throw Error("SQLite statement on \"" + path_ + "\" interrupted; its transaction is rolled back", SQLITE_INTERRUPT);
  sqlite3_stmt* stmt = prepare(statement.text);
  ResetOnExit reset{stmt};
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (expected != static_cast<int>(statement.values.size()))
    throw Error("SQLite statement expects " + std::to_string(expected) + " values, got " +
                    std::to_string(statement.values.size()),
                SQLITE_RANGE);
  for (std::size_t i = 0; i < statement.values.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    const sql::Value& v = statement.values[i];
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, index, *n);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      // The statement is stepped and reset before the value goes away.
      rc = sqlite3_bind_text64(stmt, index, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_null(stmt, index);
    }
    if (rc != SQLITE_OK) fail("bind", rc);
  }
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fail("step", rc);
    if (!rows) continue;
    const int columns = sqlite3_column_count(stmt);
    sql::Row row(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (sqlite3_column_type(stmt, c) == SQLITE_NULL) continue;
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
      row[c].emplace(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
    }
    rows->push_back(std::move(row));
  }
  return sqlite3_changes64(db_);
}

std::int64_t Connection::execute(const sql::Statement& statement) { return run(statement, nullptr); }

std::vector<sql::Row> Connection::query(const sql::Statement& statement) {
  std::vector<sql::Row> rows;
  run(statement, &rows);
  return rows;
}

void Connection::execute_script(const std::string& text) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string detail = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw Error("SQLite error on \"" + path_ + "\": " + detail, rc);
  }
}

Connection::Transaction::Transaction(Connection& connection) : connection_(connection) {
  connection_.execute_script("BEGIN IMMEDIATE");
}

Connection::Transaction::~Transaction() {
  if (!open_) return;
  char* message = nullptr;
  sqlite3_exec(connection_.db_, "ROLLBACK", nullptr, nullptr, &message);
  sqlite3_free(message);
}

void Connection::Transaction::commit() {
  // A failed COMMIT leaves the transaction open; the destructor rolls it back
  // and the caller sees the failure.
  connection_.execute_script("COMMIT");
  open_ = false;
}

namespace {

class ConnectionSession : public sql::Session {
 public:
  explicit ConnectionSession(Connection& c) : c_(c) {}
  std::int64_t execute(const sql::Statement& s) override { return c_.execute(s); }
  std::vector<sql::Row> query(const sql::Statement& s) override { return c_.query(s); }

 private:
  Connection& c_;
};

}  // namespace

bool Connection::in_memory() const noexcept {
  const char* file = sqlite3_db_filename(db_, "main");
  return file == nullptr || file[0] == '\0';
}

std::unique_ptr<Database::Open> Database::reopen(Open* parents, const std::string& path, const Options& options) {
  auto open = std::make_unique<Open>();
  if (parents && parents->connection && parents->connection->in_memory()) {
    open->connection = std::move(parents->connection);
    return open;
  }
  // The parent's copy was idle at the fork (its lock was held across it):
  // closing it here ends no transaction and writes nothing; it only drops
  // what this process's SQLite knew of it, which a new connection to the
  // same file would otherwise share.
  if (parents) parents->connection.reset();
  open->connection = std::make_unique<Connection>(path, options);
  return open;
}

Connection& Database::connection() { return *open_.get().connection; }

namespace {

// For the length of a call: the interruption it answers to, cleared before
// its transaction ends.
class InterruptibleCall {
 public:
  InterruptibleCall(Connection& connection, const Interruption* interruption)
      : connection_(connection), interruption_(interruption) {
    if (interruption_) connection_.set_interruption(interruption_);
  }
  ~InterruptibleCall() { end(); }
  void throw_if_requested() const {
    if (interruption_ && interruption_->requested.load())
      throw Error("SQLite write on \"" + connection_.path() + "\" interrupted; nothing of it was written",
                  SQLITE_INTERRUPT);
  }
  void end() noexcept {
    if (interruption_) connection_.set_interruption(nullptr);
    interruption_ = nullptr;
  }

 private:
  Connection& connection_;
  const Interruption* interruption_;
};

}  // namespace

std::vector<sql::Row> Database::query(const sql::Statement& statement) {
  std::lock_guard lock(mutex_);
  return connection().query(statement);
}

void Database::write_batch(const std::vector<sql::Statement>& statements) { write_batch(statements, nullptr); }

void Database::write_batch(const std::vector<sql::Statement>& statements, const Interruption* interruption) {
  run_transaction(
      [&](sql::Session& session) {
        for (const auto& s : statements) session.execute(s);
      },
      interruption);
}

void Database::run_transaction(const std::function<void(sql::Session&)>& fn) { run_transaction(fn, nullptr); }

void Database::run_transaction(const std::function<void(sql::Session&)>& fn, const Interruption* interruption) {
  std::lock_guard lock(mutex_);
  Connection& c = connection();
  InterruptibleCall call(c, interruption);
  std::optional<Connection::Transaction> tx;
  try {
    call.throw_if_requested();
    tx.emplace(c);
    ConnectionSession session(c);
    fn(session);
    call.throw_if_requested();
  } catch (...) {
    call.end();  // the rollback is never interrupted
    throw;
  }
  call.end();
  tx->commit();
}

void Database::interrupt(const Interruption* interruption) noexcept {
  // Only a call of this process is ever interrupted, on this process's
  // connection (made by then).
  try {
    connection().interrupt(interruption);
  } catch (...) {
  }
}

}  // namespace tarvello::sqlite
