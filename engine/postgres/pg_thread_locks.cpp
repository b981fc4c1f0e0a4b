// Holds of threads in a PostgreSQL database: session-level advisory locks,
// each held by a connection of its holder's own (see Database in pg_pool.h).
#include <utility>

#include "engine/postgres/pg_pool.h"
#include "sdk/core/fork.h"

namespace tarvello::postgres {
namespace {

// The lock of a thread: a 64-bit hash of the schema and the thread id, in
// the advisory locks' one-number space (the store's transaction locks of a
// thread use the two-number space, so the two never meet). The first
// number is only a seed naming the purpose.
constexpr const char* kHoldKey = "hashtextextended(coalesce(current_schema(), '') || '/' || $1, 734612)";

// Where a holder's writes go: its own session, which holds the lock. A
// session that ended took the lock with it, and every write made since
// fails: the holder's failure says so.
class HeldSession : public sql::Database {
 public:
  HeldSession(Connection& connection, const std::string& thread_id) : c_(connection), thread_id_(thread_id) {}
  std::vector<sql::Row> query(const sql::Statement& statement) override {
    std::vector<sql::Row> rows;
    held([&] { c_.execute(statement, &rows); });
    return rows;
  }
  void write_batch(const std::vector<sql::Statement>& statements) override {
    held([&] { c_.pipeline(statements); });
  }
  std::vector<std::vector<sql::Row>> write_batch_rows(const std::vector<sql::Statement>& statements) override {
    std::vector<std::vector<sql::Row>> rows;
    held([&] { c_.pipeline(statements, &rows); });
    return rows;
  }
  void read_then_write(const std::vector<sql::Statement>& reads, const WritesFrom& then) override {
    held([&] { read_then_write_on(c_, reads, then); });
  }

 protected:
  void run_transaction(const std::function<void(sql::Session&)>& fn) override {
    held([&] { transaction_on(c_, fn); });
  }

 private:
  template <class Fn>
  void held(Fn fn) {
    try {
      fn();
    } catch (const Error& e) {
      c_.make_idle();  // rolled back; a connection that cannot be is closed, and the lock goes with it
      if (!e.connection_lost()) throw;
      throw Error("the hold of thread '" + thread_id_ +
                      "' ended with its database session, and nothing of its holder is saved from then on: " + e.what(),
                  e.sqlstate(), true);
    } catch (...) {
      c_.make_idle();
      throw;
    }
  }

  Connection& c_;
  const std::string& thread_id_;
};

class PgThreadLock : public sql::ThreadLock {
 public:
  PgThreadLock(postgres::Database& db, std::unique_ptr<Connection> connection, std::string thread_id)
      : db_(db),
        connection_(std::move(connection)),
        thread_id_(std::move(thread_id)),
        writer_(*connection_, thread_id_) {}

  // Lets go of the lock in its session; a session that cannot is ended,
  // which lets go of it as surely.
  ~PgThreadLock() override {
    bool released = false;
    try {
      connection_->clear_interruption();
      connection_->make_idle();
      if (connection_->open()) {
        std::vector<sql::Row> rows;
        connection_->execute(sql::Statement{std::string("SELECT pg_advisory_unlock(") + kHoldKey + ")", {thread_id_}},
                             &rows);
        released = rows.size() == 1 && rows[0].size() == 1 && rows[0][0] == "t";
      }
    } catch (...) {
    }
    if (released)
      db_.give_back_hold_connection(std::move(connection_));
    else
      connection_.reset();
  }

  sql::Database& writer() override { return writer_; }
  void interrupt() noexcept override { connection_->interrupt(); }

 private:
  postgres::Database& db_;
  std::unique_ptr<Connection> connection_;
  std::string thread_id_;
  HeldSession writer_;
};

// The server, the database and the schema the connection reaches.
std::string scope_of(Pool& pool) {
  auto lease = pool.acquire();
  std::vector<sql::Row> rows;
  lease->execute(sql::Statement{"SELECT coalesce(host(inet_server_addr()), ''), current_setting('port'), "
                                "current_database(), coalesce(current_schema(), '')",
                                {}},
                 &rows);
  std::string scope = "postgres:";
  if (!rows.empty())
    for (const auto& column : rows[0]) scope += (column ? *column : std::string()) + "/";
  return scope;
}

}  // namespace

Database::Database(std::string conninfo, std::size_t pool_size)
    : pool_size_(pool_size),
      pool_([conninfo, pool_size](Pool*) { return std::make_unique<Pool>(conninfo, pool_size); },
            std::make_unique<Pool>(conninfo, pool_size)) {
  scope_ = scope_of(pool());
}

std::unique_ptr<Connection> Database::take_hold_connection() {
  // In a forked child, a list of its own: the parent's idle sessions are
  // left as they are (their sockets already let go of in the child).
  IdleHolds& idle = idle_holds_.get();
  {
    std::unique_lock<std::mutex> lock(idle.mutex);
    while (!idle.connections.empty()) {
      std::unique_ptr<Connection> c = std::move(idle.connections.back());
      idle.connections.pop_back();
      lock.unlock();
      if (c->usable()) return c;
      c.reset();  // closed by the server meanwhile
      lock.lock();
    }
  }
  std::unique_ptr<Connection> made = pool().open_extra();
  made->serve_holders();
  return made;
}

void Database::give_back_hold_connection(std::unique_ptr<Connection> connection) noexcept {
  // Only a holder of this process gives back (a parent's hold is never
  // released in a forked child), so the list is this process's.
  try {
    IdleHolds& idle = idle_holds_.get();
    std::lock_guard<std::mutex> lock(idle.mutex);
    if (idle.connections.size() < pool_size_) idle.connections.push_back(std::move(connection));
  } catch (...) {
    // No memory for the list: the connection is closed instead.
  }
}

std::unique_ptr<sql::ThreadLock> Database::try_lock_thread(const std::string& thread_id) {
  std::unique_ptr<Connection> connection = take_hold_connection();
  std::vector<sql::Row> rows;
  connection->execute(sql::Statement{std::string("SELECT pg_try_advisory_lock(") + kHoldKey + ")", {thread_id}}, &rows);
  if (rows.size() == 1 && rows[0].size() == 1 && rows[0][0] == "t")
    return std::make_unique<PgThreadLock>(*this, std::move(connection), thread_id);
  give_back_hold_connection(std::move(connection));
  return nullptr;
}

}  // namespace tarvello::postgres
