#include "engine/postgres/pg_pool.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cstring>

namespace tarvello::postgres {
namespace {

// A connection-class SQLSTATE (08...), or the administrator ended the session
// (57P01..57P03): the connection is gone.
bool lost_state(const std::string& state) { return state.rfind("08", 0) == 0 || state.rfind("57P0", 0) == 0; }

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct ResultGuard {
  PGresult* r;
  ~ResultGuard() { PQclear(r); }
};

// Values go as text in their own parameters, never into the statement text.
struct BoundValues {
  std::vector<std::string> numbers;
  std::vector<const char*> pointers;
  std::vector<int> lengths;
  explicit BoundValues(const std::vector<sql::Value>& values) {
    numbers.reserve(values.size());
    for (const auto& v : values) {
      if (const auto* n = std::get_if<std::int64_t>(&v)) {
        numbers.push_back(std::to_string(*n));
        pointers.push_back(numbers.back().c_str());
        lengths.push_back(static_cast<int>(numbers.back().size()));
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        pointers.push_back(s->c_str());
        lengths.push_back(static_cast<int>(s->size()));
      } else {
        pointers.push_back(nullptr);
        lengths.push_back(0);
      }
    }
  }
};

void append_rows(const PGresult* r, std::vector<sql::Row>& rows) {
  const int n = PQntuples(r);
  const int columns = PQnfields(r);
  rows.reserve(rows.size() + static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    sql::Row row(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c)
      if (!PQgetisnull(r, i, c)) row[c].emplace(PQgetvalue(r, i, c), PQgetlength(r, i, c));
    rows.push_back(std::move(row));
  }
}

// libpq's parse error with every quoted part hidden but option names (a
// name the string itself gives as "name="); values, the password among
// them, are never shown.
std::string quoted_names_only(const std::string& error, const std::string& conninfo) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t open = error.find('"', at);
    std::size_t close = open == std::string::npos ? open : error.find('"', open + 1);
    if (close == std::string::npos) break;
    std::string quoted = error.substr(open + 1, close - open - 1);
    const bool name = quoted == "=" || (!quoted.empty() && quoted.size() <= 64 &&
                                        quoted.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos &&
                                        conninfo.find(quoted + "=") != std::string::npos);
    out += error.substr(at, open - at) + "\"" + (name ? quoted : std::string("...")) + "\"";
    at = close + 1;
  }
  return out + error.substr(at);
}

}  // namespace

Redactor::Redactor(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  // libpq's parse errors quote parts of the string: only option names are kept.
  if (!options) {
    std::string reason = error ? trimmed(error) : std::string();
    PQfreemem(error);
    throw Error(
        "invalid PostgreSQL connection string" + (reason.empty() ? "" : ": " + quoted_names_only(reason, conninfo)), "",
        false);
  }
  PQfreemem(error);
  std::string user;
  std::string password;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->val) continue;
    if (std::strcmp(o->keyword, "user") == 0) user = o->val;
    if (std::strcmp(o->keyword, "password") == 0) password = o->val;
  }
  PQconninfoFree(options);
  secrets_.add(conninfo);
  // The same rule as the HTTP clients': a password of under four bytes would
  // be cut out of every word holding it, and one equal to the user name
  // would hide the user an authentication error is about.
  if (password.size() >= 4 && password != user) secrets_.add(password);
}

std::string Redactor::operator()(std::string message) const { return secrets_.redact(std::move(message)); }

std::vector<std::string> connection_secrets(const std::string& conninfo) {
  try {
    return Redactor(conninfo).values();
  } catch (const Error&) {
    return {conninfo};
  }
}

Connection::Connection(const std::string& conninfo, const Redactor& redact) : redact_(redact) {
  // Defaults the caller's string may override come first; the encoding the
  // stores need comes last.
  const char* keys[] = {"connect_timeout",
                        "keepalives_idle",
                        "keepalives_interval",
                        "keepalives_count",
                        "dbname",
                        "client_encoding",
                        nullptr};
  const char* values[] = {"10", "30", "10", "3", conninfo.c_str(), "UTF8", nullptr};
  conn_ = PQconnectdbParams(keys, values, 1);
  if (!conn_) throw Error("cannot connect to PostgreSQL: out of memory", "", true);
  // Notices (and a closing server's farewell) are not printed to stderr: the
  // stores report what matters through their errors.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
  if (PQstatus(conn_) != CONNECTION_OK) {
    std::string message = redact_(trimmed(PQerrorMessage(conn_)));
    PQfinish(conn_);
    conn_ = nullptr;
    throw Error("cannot connect to PostgreSQL: " + message, "08001", true);
  }
}

Connection::~Connection() { PQfinish(conn_); }

void Connection::fail(const char* what, const PGresult* result) {
  std::string state;
  std::string message;
  if (result) {
    if (const char* s = PQresultErrorField(result, PG_DIAG_SQLSTATE)) state = s;
    message = PQresultErrorMessage(result);
  }
  if (message.empty()) message = PQerrorMessage(conn_);
  const bool lost = PQstatus(conn_) == CONNECTION_BAD || lost_state(state);
  throw Error(std::string("PostgreSQL ") + what + " failed: " + redact_(trimmed(message)), state, lost);
}

std::int64_t Connection::execute(const sql::Statement& statement, std::vector<sql::Row>* rows) {
  BoundValues bound(statement.values);
  ResultGuard r{PQexecParams(conn_, statement.text.c_str(), static_cast<int>(bound.pointers.size()), nullptr,
                             bound.pointers.data(), bound.lengths.data(), nullptr, 0)};
  const ExecStatusType status = r.r ? PQresultStatus(r.r) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail("statement", r.r);
  if (rows) append_rows(r.r, *rows);
  const char* changed = PQcmdTuples(r.r);
  return changed && *changed ? std::stoll(changed) : 0;
}

void Connection::command(const char* text) { execute(sql::Statement{text, {}}); }

void Connection::pipeline(const std::vector<sql::Statement>& statements, std::vector<std::vector<sql::Row>>* rows) {
  if (rows) rows->assign(statements.size(), {});
  if (PQenterPipelineMode(conn_) != 1) fail("pipeline", nullptr);
  std::vector<BoundValues> bound;
  bound.reserve(statements.size());
  for (const auto& s : statements) {
    bound.emplace_back(s.values);
    const auto& b = bound.back();
    if (PQsendQueryParams(conn_, s.text.c_str(), static_cast<int>(b.pointers.size()), nullptr, b.pointers.data(),
                          b.lengths.data(), nullptr, 0) != 1)
      fail("statement", nullptr);  // the lease resets a connection left in pipeline mode
  }
  if (PQpipelineSync(conn_) != 1) fail("statement", nullptr);
  // Every statement's results, then the sync. The first error decides; the
  // statements after it were skipped and the whole batch rolled back.
  std::string error_state;
  std::string error_message;
  bool failed = false;
  std::size_t done = 0;
  for (;;) {
    PGresult* r = PQgetResult(conn_);
    if (!r) {
      if (done < statements.size()) {
        ++done;  // end of one statement's results
        continue;
      }
      if (PQstatus(conn_) == CONNECTION_BAD) {
        failed = true;
        break;
      }
      continue;
    }
    ResultGuard guard{r};
    const ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_PIPELINE_SYNC) break;
    if (status == PGRES_FATAL_ERROR && !failed) {
      failed = true;
      if (const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE)) error_state = s;
      error_message = PQresultErrorMessage(r);
      if (PQstatus(conn_) == CONNECTION_BAD) break;
    } else if (status == PGRES_FATAL_ERROR && PQstatus(conn_) == CONNECTION_BAD) {
      break;
    } else if (status == PGRES_TUPLES_OK && rows && done < statements.size()) {
      append_rows(r, (*rows)[done]);
    }
  }
  if (PQstatus(conn_) == CONNECTION_OK) PQexitPipelineMode(conn_);
  if (!failed) return;
  if (error_message.empty()) error_message = PQerrorMessage(conn_);
  const bool lost = PQstatus(conn_) == CONNECTION_BAD || lost_state(error_state);
  throw Error("PostgreSQL statement failed: " + redact_(trimmed(error_message)), error_state, lost);
}

bool Connection::usable() {
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) return false;
  if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) return false;
  // An idle connection has nothing to read; if it does, the server has
  // closed it (administrator, idle timeout, restart) or sent a notice.
  // A closing server sends its farewell and then the end of the stream,
  // which libpq only notices on a further read.
  for (int reads = 0; reads < 4; ++reads) {
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (p.fd < 0) return false;
    if (poll(&p, 1, 0) <= 0) break;
    if (PQconsumeInput(conn_) != 1) return false;
    while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
  }
  return PQstatus(conn_) == CONNECTION_OK;
}

void Connection::reset() {
  PQreset(conn_);
  if (PQstatus(conn_) != CONNECTION_OK)
    throw Error("cannot reconnect to PostgreSQL: " + redact_(trimmed(PQerrorMessage(conn_))), "08001", true);
}

void Connection::make_idle() noexcept {
  if (PQstatus(conn_) != CONNECTION_OK || PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) return;
  const PGTransactionStatusType t = PQtransactionStatus(conn_);
  if (t == PQTRANS_IDLE) return;
  if (t == PQTRANS_INTRANS || t == PQTRANS_INERROR) {
    PGresult* r = PQexec(conn_, "ROLLBACK");
    PQclear(r);
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
  }
  // Still busy or unknown: a fresh session is the only clean state. The next
  // acquire sees the connection as unusable and reconnects.
  PQfinish(conn_);
  conn_ = nullptr;
}

Pool::Pool(std::string conninfo, std::size_t size) : conninfo_(std::move(conninfo)), redact_(conninfo_) {
  if (size == 0) throw std::invalid_argument("pool_size must be at least 1");
  connections_.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    try {
      connections_.push_back(std::make_unique<Connection>(conninfo_, redact_));
    } catch (const Error& e) {
      // The server's words name its own limit, not the setting that asked
      // for more connections than it takes.
      const std::string text = e.what();
      if (text.find("too many clients") == std::string::npos &&
          text.find("remaining connection slots are reserved") == std::string::npos)
        throw;
      throw Error(text + "; pool_size=" + std::to_string(size) + " opens that many connections at once and the " +
                      "server refused connection " + std::to_string(i + 1) +
                      ": lower pool_size, or raise the server's max_connections",
                  e.sqlstate(), e.connection_lost());
    }
    free_.push_back(i);
  }
}

Pool::~Pool() = default;

Pool::Lease Pool::acquire() {
  std::size_t slot;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return !free_.empty(); });
    slot = free_.back();
    free_.pop_back();
  }
  Lease lease(*this, slot);
  if (!connections_[slot] || !connections_[slot]->usable()) lease.reconnect();
  return lease;
}

void Pool::Lease::reconnect() {
  auto& slot = pool_->connections_[slot_];
  // A fresh connection with the same parameters; if the server is still
  // unreachable the error reaches the caller and the next acquire tries again.
  auto fresh = std::make_unique<Connection>(pool_->conninfo_, pool_->redact_);
  slot = std::move(fresh);
  pool_->reconnects_.fetch_add(1);
}

Pool::Lease::~Lease() {
  if (!pool_) return;
  if (auto& c = pool_->connections_[slot_]) c->make_idle();
  pool_->give_back(slot_);
}

void Pool::give_back(std::size_t slot) noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(slot);
  }
  freed_.notify_one();
}

namespace {

class LeaseSession : public sql::Session {
 public:
  explicit LeaseSession(Connection& c) : c_(c) {}
  std::int64_t execute(const sql::Statement& s) override { return c_.execute(s); }
  std::vector<sql::Row> query(const sql::Statement& s) override {
    std::vector<sql::Row> rows;
    c_.execute(s, &rows);
    return rows;
  }

 private:
  Connection& c_;
};

}  // namespace

Database::Database(std::string conninfo, std::size_t pool_size)
    : pool_size_(pool_size),
      pool_([conninfo, pool_size](Pool*) { return std::make_unique<Pool>(conninfo, pool_size); },
            std::make_unique<Pool>(conninfo, pool_size)) {}

std::vector<sql::Row> Database::query(const sql::Statement& statement) {
  auto lease = pool().acquire();
  std::vector<sql::Row> rows;
  try {
    lease->execute(statement, &rows);
  } catch (const Error& e) {
    if (!e.connection_lost()) throw;
    // A read has no effect to repeat: once more on a fresh connection.
    lease.reconnect();
    rows.clear();
    lease->execute(statement, &rows);
  }
  return rows;
}

void Database::write_batch(const std::vector<sql::Statement>& statements) {
  auto lease = pool().acquire();
  lease->pipeline(statements);
}

void Database::read_then_write(const std::vector<sql::Statement>& reads, const WritesFrom& then) {
  auto lease = pool().acquire();
  std::vector<sql::Statement> first;
  first.reserve(reads.size() + 1);
  first.push_back(sql::Statement{"BEGIN", {}});
  first.insert(first.end(), reads.begin(), reads.end());
  std::vector<std::vector<sql::Row>> rows;
  lease->pipeline(first, &rows);
  rows.erase(rows.begin());
  // On a throw (from then or the writes) the lease rolls the transaction back
  // before the connection is reused.
  std::vector<sql::Statement> writes = then(std::move(rows));
  writes.push_back(sql::Statement{"COMMIT", {}});
  lease->pipeline(writes);
}

void Database::run_transaction(const std::function<void(sql::Session&)>& fn) {
  auto lease = pool().acquire();
  lease->command("BEGIN");
  LeaseSession session(*lease);
  fn(session);  // on a throw the lease rolls back before the connection is reused
  lease->command("COMMIT");
}

}  // namespace tarvello::postgres
