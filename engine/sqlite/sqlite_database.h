#pragma once
// The one SQLite wrapper of the engine's stores (checkpoints, context,
// dispatch receipts): open with WAL and a busy timeout, cached prepared
// statements with every value bound, immediate transactions, and errors that
// name the database file and SQLite's own message.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/sql/statement.h"
#include "sdk/core/fork.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarvello::sqlite {

class Error : public std::runtime_error {
 public:
  Error(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  // SQLite's extended result code.
  int code() const noexcept { return code_; }

 private:
  int code_;
};

enum class Synchronous { Off, Normal, Full };

struct Options {
  // How long a statement waits for another connection's lock.
  int busy_timeout_ms = 10000;
  // FULL: a transaction whose commit returned survives a crash of the
  // process and of the machine.
  Synchronous synchronous = Synchronous::Full;
};

// What stops a call of one caller from another thread: its waits for other
// connections' locks end, and so does its statement under way (a holder's
// write, ThreadLock::interrupt).
struct Interruption {
  std::atomic<bool> requested{false};
};

// One connection and its statement cache. Not thread-safe: Database adds the
// lock.
class Connection {
 public:
  // Opens (creating if missing) a path, ":memory:" or a "file:" URI.
  explicit Connection(std::string path, const Options& options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement; returns the rows it changed.
  std::int64_t execute(const sql::Statement& statement);
  std::vector<sql::Row> query(const sql::Statement& statement);
  // Statements without values (DDL, pragmas), separated by semicolons.
  void execute_script(const std::string& text);

  // BEGIN IMMEDIATE: the write lock is taken at the start, so a transaction
  // never fails half-way for lack of it. Rolled back unless committed.
  class Transaction {
   public:
    explicit Transaction(Connection& connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

   private:
    Connection& connection_;
    bool open_ = true;
  };

  const std::string& path() const noexcept { return path_; }
  // A database that lives in this process's memory only (":memory:", a
  // memory URI), not in a file.
  bool in_memory() const noexcept;
  // The database file's full name; empty for an in-memory or temporary one.
  std::string file_name() const;

  // For the length of a call made on this connection (set and cleared by the
  // calling thread): what stops it. Its waits for another connection's lock
  // give up, and every statement fails, once it is requested.
  void set_interruption(const Interruption* interruption) noexcept;
  // From any thread: stops the statement under way, when the call under way
  // is the one `interruption` belongs to.
  void interrupt(const Interruption* interruption) noexcept;

 private:
  struct Cached;
  sqlite3_stmt* prepare(const std::string& text);
  std::int64_t run(const sql::Statement& statement, std::vector<sql::Row>* rows);
  [[noreturn]] void fail(const std::string& what, int code) const;
  // SQLite's busy handler: waits for another connection's lock in short
  // sleeps up to the busy timeout, and gives up at once when the wait is
  // interrupted (wait_interrupted: Ctrl-C, an abandoned call).
  static int busy_wait(void* connection, int count) noexcept;

  std::string path_;
  sqlite3* db_ = nullptr;
  std::chrono::milliseconds busy_timeout_;
  std::chrono::steady_clock::time_point busy_since_;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
  bool interrupted() const noexcept { return interruption_ && interruption_->requested.load(); }
  std::mutex interrupt_mutex_;                  // guards interruption_ against interrupt()
  const Interruption* interruption_ = nullptr;  // of the call under way
};

class HoldFile;

// A connection shared by threads: each call holds the lock for its whole
// statement or transaction.
//
// The connection belongs to the process that opened it (a connection carried
// across a fork is one SQLite forbids: its file locks and its state in the
// process are the parent's). The lock is held across every fork (see
// ovra::fork::Mutex), so a forked child finds the connection idle: at its
// first use it closes its copy (which only clears that state in the child;
// the parent's locks and files are untouched) and opens the file again. A
// database in memory exists only in the copy, which the child goes on with.
// A copy that a thread of the parent was using at the fork (it waited for
// another process's lock past the fork's wait) is refused in the child.
//
// A database file keeps holds of threads (sql::ThreadLock) as open file
// description locks on a file beside it, "<file>-tarvello-holds", one byte
// per thread (at a 62-bit hash of its id): the kernel lets go of them the
// moment their process ends, however it ends, and they are the file's own,
// so two store objects of one process exclude each other as two processes
// do. The holder's writes are made in its process, where the lock is held.
// A forked child closes its copy of the holds file at once (the parent's
// holds end with the parent, and are never let go of in the child) and
// opens the file again for holds of its own.
class Database : public sql::Database {
 public:
  explicit Database(std::string path, const Options& options = {});
  ~Database() override;
  std::vector<sql::Row> query(const sql::Statement& statement) override;
  void write_batch(const std::vector<sql::Statement>& statements) override;
  const std::string& path() const noexcept { return path_; }

  bool keeps_holds() const noexcept override { return !scope_.empty(); }
  std::unique_ptr<sql::ThreadLock> try_lock_thread(const std::string& thread_id) override;
  std::string scope() const override { return scope_; }

  // The same calls, stopped by `interruption` (null: none): see Interruption.
  // COMMIT and ROLLBACK are never interrupted.
  void write_batch(const std::vector<sql::Statement>& statements, const Interruption* interruption);
  void run_transaction(const std::function<void(sql::Session&)>& fn, const Interruption* interruption);
  void interrupt(const Interruption* interruption) noexcept;

 protected:
  void run_transaction(const std::function<void(sql::Session&)>& fn) override;

 private:
  struct Open {
    std::unique_ptr<Connection> connection;
  };
  // This process's connection, under the lock.
  Connection& connection();
  static std::unique_ptr<Open> reopen(Open* parents, const std::string& path, const Options& options);

  std::string path_;
  Options options_;
  ovra::fork::Mutex mutex_{"SQLite store"};
  ovra::fork::PerProcess<Open> open_;
  std::string scope_;  // "sqlite:" and the file's real path; empty for a database of no file
  // The file of the holds beside the database, when it is a file; opened at
  // the first hold (made here, so no fork ever finds it half made).
  std::unique_ptr<HoldFile> holds_;
};

}  // namespace tarvello::sqlite
