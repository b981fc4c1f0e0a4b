#pragma once
// A SQL statement with its values, as the SQLite and PostgreSQL wrappers take
// it. Values are always bound, never pasted into the text: ids and channel
// names come from users. Placeholders are written $1, $2, ... for both
// databases.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarvello::sql {

using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;

struct Statement {
  std::string text;
  std::vector<Value> values;
};

// One result row, every column as text; NULL reads as an empty optional.
using Row = std::vector<std::optional<std::string>>;

// Work inside one transaction.
class Session {
 public:
  virtual ~Session() = default;
  // Returns the number of rows the statement changed.
  virtual std::int64_t execute(const Statement& statement) = 0;
  virtual std::vector<Row> query(const Statement& statement) = 0;
};

class Database;

// A database's hold of one thread, for one holder (docs/checkpoint-schema.md,
// "Who holds a thread"): while it lives no other holder of the database, in
// any process, holds the thread, and a holder that dies lets go of it at
// once. Destroying it releases the hold.
class ThreadLock {
 public:
  virtual ~ThreadLock() = default;
  // Where the holder's writes of the thread run: where the hold is held
  // (its database session; its process), so that they cannot land once it
  // is lost.
  virtual Database& writer() = 0;
  // From any thread: the write under way through writer() is stopped (its
  // statement cancelled, its transaction rolled back unless it committed)
  // and throws once that is settled; every later write through it throws at
  // once. Returns at once; never throws.
  virtual void interrupt() noexcept = 0;
};

// A database as the stores use it. Every failure throws; a failed write is
// never retried behind the caller's back. Every wait on what is outside the
// process (a lock another connection holds, the server's answer) ends by
// itself once wait_interrupted() (engine/core/base/worker_pool.h) says so,
// the statement rolled back unless it committed.
class Database {
 public:
  virtual ~Database() = default;
  // Holds of threads kept in the database itself (ThreadLock); false for
  // one that keeps none (an in-memory SQLite database, private to its
  // connection).
  virtual bool keeps_holds() const noexcept { return false; }
  // The hold of thread_id when no other holder has it, else null. Never waits.
  virtual std::unique_ptr<ThreadLock> try_lock_thread(const std::string& thread_id);
  // Names the database, for the process's own holds: two connections to one
  // database name it alike. Empty for one that keeps no holds.
  virtual std::string scope() const { return {}; }
  // A read outside any transaction.
  virtual std::vector<Row> query(const Statement& statement) = 0;
  // The statements in one transaction, all or nothing.
  virtual void write_batch(const std::vector<Statement>& statements) = 0;
  // The same, giving back the rows each statement returned (a networked
  // database in one round trip).
  virtual std::vector<std::vector<Row>> write_batch_rows(const std::vector<Statement>& statements);
  // fn runs inside one transaction, committed when fn returns and rolled back
  // when it throws.
  template <class Fn>
  void transaction(Fn&& fn) {
    run_transaction([&](Session& s) { fn(s); });
  }
  // One transaction whose writes depend on what it reads: `reads` run first
  // and `then` gets the rows of each; the statements it returns run next and
  // all commit together (a throw from `then` rolls back). A networked
  // database does it in two round trips.
  using WritesFrom = std::function<std::vector<Statement>(std::vector<std::vector<Row>>)>;
  virtual void read_then_write(const std::vector<Statement>& reads, const WritesFrom& then);

 protected:
  virtual void run_transaction(const std::function<void(Session&)>& fn) = 0;
};

// The column as an integer; a NULL or non-number column throws.
std::int64_t to_int(const std::optional<std::string>& column);

}  // namespace tarvello::sql
