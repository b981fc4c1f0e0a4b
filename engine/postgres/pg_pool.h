#pragma once
// The one libpq wrapper of the engine's stores: a fixed pool of connections
// opened eagerly, statements with every value bound, transactions, broken
// connections replaced, and errors that never carry the connection string or
// its password.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/sql/statement.h"
#include "sdk/core/fork.h"
#include "sdk/transport/redact.h"

struct pg_conn;
struct pg_result;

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
  // Leaves the connection outside any transaction, resetting it if that
  // cannot be done; never throws.
  void make_idle() noexcept;

 private:
  [[noreturn]] void fail(const char* what, const pg_result* result);

  pg_conn* conn_ = nullptr;
  const Redactor& redact_;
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

  // Waits for a free connection; a stale one is replaced first.
  Lease acquire();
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

// A pool as the stores use it. Reads that meet a broken connection are run
// once more on a fresh one; writes are not: their failure reaches the caller.
//
// The pool is each process's own. The sockets of the parent's connections
// carry the parent's sessions (its transactions, its advisory locks): a
// forked child opens connections of its own at its first use, and never
// touches the parent's (closing them there would end them for the parent).
class Database : public sql::Database {
 public:
  Database(std::string conninfo, std::size_t pool_size);
  std::vector<sql::Row> query(const sql::Statement& statement) override;
  void write_batch(const std::vector<sql::Statement>& statements) override;
  void read_then_write(const std::vector<sql::Statement>& reads, const WritesFrom& then) override;
  // This process's pool (opened now in a forked child that has none yet).
  Pool& pool() { return pool_.get(); }
  std::size_t pool_size() const noexcept { return pool_size_; }

 protected:
  void run_transaction(const std::function<void(sql::Session&)>& fn) override;

 private:
  std::size_t pool_size_;
  ovra::fork::PerProcess<Pool> pool_;
};

}  // namespace tarvello::postgres
