#pragma once
// The one libpq wrapper of the engine's stores: a fixed pool of connections
// opened eagerly, statements with every value bound, transactions, broken
// connections replaced, and errors that never carry the connection string or
// its password.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/postgres/pg_statements.h"
#include "engine/sql/statement.h"
#include "sdk/core/fork.h"
#include "sdk/transport/redact.h"

struct pg_conn;
struct pg_result;
struct pg_cancel;

namespace tarvello::postgres {

class Error : public std::runtime_error {
 public:
  Error(const std::string& message, std::string sqlstate, bool connection_lost)
      : std::runtime_error(message), sqlstate_(std::move(sqlstate)), connection_lost_(connection_lost) {}
  const std::string& sqlstate() const noexcept { return sqlstate_; }
  // The connection broke: whether the statement ran is unknown.
  bool connection_lost() const noexcept { return connection_lost_; }

 private:
  std::string sqlstate_;
  bool connection_lost_;
};

// Removes the password and the connection string from libpq's messages.
class Redactor {
 public:
  Redactor() = default;
  explicit Redactor(const std::string& conninfo);
  std::string operator()(std::string message) const;
  const std::vector<std::string>& values() const noexcept { return secrets_.values(); }

 private:
  ovra::transport::Secrets secrets_;
};

// What of a connection string (URI or key=value form) no message may show:
// the string itself and its password. For a string libpq cannot read, the
// string alone.
std::vector<std::string> connection_secrets(const std::string& conninfo);

// One libpq connection. Every wait on the server (connecting, a statement's
// answer) is made in short slices and ends by itself once wait_interrupted()
// says so (Ctrl-C, an abandoned call) or interrupt() is called: the statement
// is cancelled on the server (PQcancel) and the wait goes on for its outcome,
// a rolled-back transaction or one that committed just before, so nothing of
// it lands after the call has returned. A server that answers nothing for a
// second after the cancel (stopped, cut off) is given up: the connection is
// closed, and what the server does with the statement it has is its own;
// a session that holds a thread holds it until the server has ended it.
//
// A statement with values is parsed once per session and then sent by name
// (PreparedStatements); a call that meets a name the session no longer
// holds is sent once more, parsed anew, where nothing of it can have stayed.
class Connection {
 public:
  Connection(const std::string& conninfo, const Redactor& redact);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement; returns the rows changed (and fills rows if given).
  std::int64_t execute(const sql::Statement& statement, std::vector<sql::Row>* rows = nullptr);
  // The statements in one round trip and one implicit transaction (or part
  // of an explicit one they or an earlier pipeline began); fills rows, if
  // given, with each statement's rows.
  void pipeline(const std::vector<sql::Statement>& statements, std::vector<std::vector<sql::Row>>* rows = nullptr);
  // Raw text without values (BEGIN, COMMIT, DDL).
  void command(const char* text);

  // False once libpq saw the connection break, or when the server has
  // already closed it while it sat idle (checked without a round trip).
  bool usable();
  // Reconnects with the same parameters; throws when that fails.
  void reset();
  // Lets later statements run again after interrupt() (its holder is done
  // with the connection, and lets go of its hold through it).
  void clear_interruption() noexcept;
  // Leaves the connection outside any transaction, resetting it if that
  // cannot be done; never throws.
  void make_idle() noexcept;
  // From any thread: cancels the statement under way, if any, and makes
  // every later statement of this connection fail at once. For a connection
  // that serves one holder (a hold of a thread).
  void interrupt() noexcept;
  // False once a statement broke the connection.
  bool open() const noexcept;
  // The connection holds threads for their holders from now on: a process
  // forked from this one lets go of its copy of the socket at once.
  void serve_holders();

 private:
  [[noreturn]] void fail(const char* what, const pg_result* result);
  // The statements in one round trip; rows, if given, gets each one's rows,
  // single_rows those of a lone statement. Returns the rows the last one
  // changed. `single` keeps a lone statement's way of failing.
  std::int64_t run(std::span<const sql::Statement> statements, std::vector<std::vector<sql::Row>>* rows,
                   std::vector<sql::Row>* single_rows, bool single);
  // One try of run().
  std::int64_t exchange(std::span<const sql::Statement> statements, std::vector<std::vector<sql::Row>>* rows,
                        std::vector<sql::Row>* single_rows, bool single);
  // Connects in slices, heeding wait_interrupted() (see the class).
  void connect(const char* const* keys, const char* const* values);
  // Before a statement is sent: refused once interrupt() was called.
  void begin_call();
  // Waits until a result can be read without blocking (see the class).
  void await_result();
  // Sends what libpq buffered, in slices, reading the server's answers meanwhile.
  void flush_out();
  // One look, at a slice's end: cancels the statement on the server when the
  // call should stop.
  void heed_interruption();
  // After the statement's results: a wait that wait_interrupted() ended
  // throws, whatever the statement's outcome (the caller asked to stop).
  void end_call();
  void cancel_on_server() noexcept;
  // Closes the session at once (PQfinish), leaving conn_ null.
  void close_now() noexcept;

  pg_conn* conn_ = nullptr;
  const Redactor& redact_;
  pg_cancel* cancel_ = nullptr;    // for interrupt(), from any thread
  std::atomic<bool> busy_{false};  // a statement is under way
  std::atomic<bool> interrupted_{false};
  bool cancel_sent_ = false;  // for the statement under way
  std::chrono::steady_clock::time_point cancel_sent_at_;
  bool stopped_ = false;  // the statement under way was stopped by wait_interrupted()
  bool serves_holders_ = false;
  PreparedStatements prepared_;
};

class Pool {
 public:
  // Opens every connection now: bad credentials fail here, not at first use.
  // size 0 is refused.
  Pool(std::string conninfo, std::size_t size);
  ~Pool();

  class Lease {
   public:
    Lease(Pool& pool, std::size_t slot) : pool_(&pool), slot_(slot) {}
    Lease(Lease&& other) noexcept : pool_(other.pool_), slot_(other.slot_) { other.pool_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *pool_->connections_[slot_]; }
    Connection* operator->() const { return pool_->connections_[slot_].get(); }
    // Replaces the connection after a break; counted in reconnect_count.
    void reconnect();

   private:
    Pool* pool_;
    std::size_t slot_;
  };

  // Waits for a free connection (heeding wait_interrupted()); a stale one
  // is replaced first.
  Lease acquire();
  // A connection of the pool's parameters outside the pool, for a holder.
  std::unique_ptr<Connection> open_extra() const;
  std::size_t size() const noexcept { return connections_.size(); }
  std::uint64_t reconnect_count() const noexcept { return reconnects_.load(); }

 private:
  void give_back(std::size_t slot) noexcept;

  std::string conninfo_;
  Redactor redact_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::size_t> free_;
  std::atomic<std::uint64_t> reconnects_{0};
};

// Transactions on one connection, as Database makes them on its pool's. A
// throw leaves the transaction open, for the caller to roll back (make_idle).
void read_then_write_on(Connection& connection, const std::vector<sql::Statement>& reads,
                        const sql::Database::WritesFrom& then);
void transaction_on(Connection& connection, const std::function<void(sql::Session&)>& fn);

// A pool as the stores use it. Reads that meet a broken connection are run
// once more on a fresh one; writes are not: their failure reaches the caller.
//
// A hold of a thread (sql::ThreadLock) is a session-level advisory lock,
// held by a connection of its own outside the pool for as long as the
// holder lives: the server lets go of it the moment that session ends,
// however the holder's process ends. The holder's writes are made in that
// session, so none of them can commit once the lock is lost. Connections of
// holders that let go are kept for the next (at most the pool's size).
//
// The pool and the holders' connections are each process's own. The sockets
// of the parent's connections carry the parent's sessions (its transactions,
// its advisory locks): a forked child opens connections of its own at its
// first use, and never uses, closes or unlocks the parent's (that would end
// them, or let go of their threads, for the parent). The copies of the
// holders' sockets are let go of in the child at once (Connection::
// serve_holders), so the parent's holds end with the parent.
class Database : public sql::Database {
 public:
  Database(std::string conninfo, std::size_t pool_size);
  std::vector<sql::Row> query(const sql::Statement& statement) override;
  void write_batch(const std::vector<sql::Statement>& statements) override;
  std::vector<std::vector<sql::Row>> write_batch_rows(const std::vector<sql::Statement>& statements) override;
  void read_then_write(const std::vector<sql::Statement>& reads, const WritesFrom& then) override;
  // This process's pool (opened now in a forked child that has none yet).
  Pool& pool() { return pool_.get(); }
  std::size_t pool_size() const noexcept { return pool_size_; }

  bool keeps_holds() const noexcept override { return true; }
  std::unique_ptr<sql::ThreadLock> try_lock_thread(const std::string& thread_id) override;
  std::string scope() const override { return scope_; }

  // A holder's connection: an idle one, or a new one.
  std::unique_ptr<Connection> take_hold_connection();
  // Back to the idle ones (or closed, beyond the pool's size).
  void give_back_hold_connection(std::unique_ptr<Connection> connection) noexcept;

 protected:
  void run_transaction(const std::function<void(sql::Session&)>& fn) override;

 private:
  // The holders' connections that let go, kept for the next holder.
  struct IdleHolds {
    std::mutex mutex;
    std::vector<std::unique_ptr<Connection>> connections;
  };

  std::size_t pool_size_;
  ovra::fork::PerProcess<Pool> pool_;
  std::string scope_;  // the server, the database and the schema
  ovra::fork::PerProcess<IdleHolds> idle_holds_;
};

}  // namespace tarvello::postgres
