#pragma once
// A SQL statement with its values, as the SQLite and PostgreSQL wrappers take
// it. Values are always bound, never pasted into the text: ids and channel
// names come from users. Placeholders are written $1, $2, ... for both
// databases.
#include <cstdint>
#include <functional>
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

// A database as the stores use it. Every failure throws; a failed write is
// never retried behind the caller's back.
class Database {
 public:
  virtual ~Database() = default;
  // A read outside any transaction.
  virtual std::vector<Row> query(const Statement& statement) = 0;
  // The statements in one transaction, all or nothing.
  virtual void write_batch(const std::vector<Statement>& statements) = 0;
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
