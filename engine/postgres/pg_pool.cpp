#include "engine/postgres/pg_pool.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <mutex>
#include <set>

#include "engine/core/base/worker_pool.h"
#include "sdk/core/fork.h"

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

// Marks a statement under way, for interrupt() on another thread.
struct BusyScope {
  std::atomic<bool>& busy;
  ~BusyScope() { busy.store(false); }
};

bool ok_status(const PGresult* r) {
  const ExecStatusType status = PQresultStatus(r);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// How long a wait on the server sleeps before it looks whether it should
// stop: the signal-poll period.
constexpr int kSliceMs = 20;
// A server answers a statement's cancel at once (the statement fails, or had
// ended); one that says nothing for this long is not answering at all.
constexpr std::chrono::seconds kCancelAnswer{1};

// The connect_timeout the connection was made with (libpq's rule: a value
// below 2 counts as 2; none, or 0, waits as long as it takes).
std::chrono::steady_clock::duration connect_timeout_of(PGconn* conn) {
  long seconds = 0;
  if (PQconninfoOption* options = PQconninfo(conn)) {
    for (PQconninfoOption* o = options; o->keyword; ++o)
      if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val) seconds = std::strtol(o->val, nullptr, 10);
    PQconninfoFree(options);
  }
  if (seconds <= 0) return std::chrono::hours(24 * 365);
  return std::chrono::seconds(std::max(seconds, 2L));
}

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

}  // namespace

Connection::Connection(const std::string& conninfo, const Redactor& redact) : redact_(redact) {
  // Defaults the caller's string may override come first; the encoding the
  // stores need comes last. GSS encryption is asked for only where the
  // caller's string or PGGSSENCMODE asks: trying it by default takes a
  // process-wide lock of the Kerberos library at every connect, and a child
  // forked while a parent thread held it would wait for it for good at its
  // own first connect.
  std::vector<const char*> keys = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count"};
  std::vector<const char*> values = {"10", "30", "10", "3"};
  if (!std::getenv("PGGSSENCMODE")) {
    keys.push_back("gssencmode");
    values.push_back("disable");
  }
  keys.insert(keys.end(), {"dbname", "client_encoding", nullptr});
  values.insert(values.end(), {conninfo.c_str(), "UTF8", nullptr});
  connect(keys.data(), values.data());
  // Notices (and a closing server's farewell) are not printed to stderr: the
  // stores report what matters through their errors.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
  // Sends are buffered and flushed in slices too: a large save never blocks
  // in a write the server does not read while it waits for a lock.
  PQsetnonblocking(conn_, 1);
  cancel_ = PQgetCancel(conn_);
}

namespace {

// The connections that hold threads for their holders. A forked child lets
// go of its copies of their sockets before anything of it runs: the server
// ends a session (and the locks it holds) only once no process has its
// socket open any more, so a child that kept them would keep its parent's
// threads held past the parent's end. The numbers stay taken (by /dev/null):
// the copies, which the child never uses, can never write to a file of its.
struct HolderSockets {
  std::mutex mutex;  // taken around every fork
  std::set<const Connection*> connections;
  std::set<int> sockets;

  static HolderSockets& get() {
    static HolderSockets* made = [] {
      auto* held = new HolderSockets;  // used up to the process's end
      ovra::fork::hold_across_fork(held->mutex);
      ovra::fork::on_fork(nullptr, nullptr, [held] {
        const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd : held->sockets)
          if (nothing >= 0) ::dup2(nothing, fd);
        if (nothing >= 0) ::close(nothing);
        held->connections.clear();
        held->sockets.clear();
      });
      return held;
    }();
    return *made;
  }
};

}  // namespace

Connection::~Connection() {
  if (serves_holders_) {
    HolderSockets& held = HolderSockets::get();
    std::lock_guard<std::mutex> lock(held.mutex);
    if (held.connections.erase(this) && conn_) held.sockets.erase(PQsocket(conn_));
  }
  if (cancel_) PQfreeCancel(cancel_);
  PQfinish(conn_);
}

void Connection::serve_holders() {
  HolderSockets& held = HolderSockets::get();
  std::lock_guard<std::mutex> lock(held.mutex);
  serves_holders_ = true;
  held.connections.insert(this);
  if (conn_) held.sockets.insert(PQsocket(conn_));
}

void Connection::connect(const char* const* keys, const char* const* values) {
  conn_ = PQconnectStartParams(keys, values, 1);
  if (!conn_) throw Error("cannot connect to PostgreSQL: out of memory", "", true);
  auto refuse = [this](std::string why) {
    std::string message = redact_(trimmed(std::move(why)));
    PQfinish(conn_);
    conn_ = nullptr;
    throw Error("cannot connect to PostgreSQL: " + message, "08001", true);
  };
  if (PQstatus(conn_) == CONNECTION_BAD) refuse(PQerrorMessage(conn_));
  // libpq keeps connect_timeout in its blocking connect only: the slices
  // keep it here, for the whole attempt.
  const auto until = std::chrono::steady_clock::now() + connect_timeout_of(conn_);
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) refuse(PQerrorMessage(conn_));
    pollfd p{PQsocket(conn_), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    const int ready = ::poll(&p, 1, kSliceMs);
    if (ready == 0) {
      if (wait_interrupted()) refuse("the attempt was interrupted");
      if (std::chrono::steady_clock::now() >= until) refuse("timeout expired");
      continue;
    }
    if (ready < 0 && errno != EINTR) refuse(std::strerror(errno));
    state = PQconnectPoll(conn_);
  }
}

bool Connection::open() const noexcept { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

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

void Connection::begin_call() {
  if (!conn_) throw Error("PostgreSQL statement failed: the connection is closed", "08003", true);
  if (interrupted_.load()) throw Error("PostgreSQL write interrupted: nothing of it was sent", "57014", false);
  cancel_sent_ = false;
  stopped_ = false;
  busy_.store(true);
  // An interrupt() that came just before the statement is sent is seen by the
  // first wait for its answer.
}

void Connection::end_call() {
  busy_.store(false);
  if (stopped_)
    throw Error("PostgreSQL statement interrupted: its transaction was rolled back, or had committed before", "57014",
                false);
}

void Connection::cancel_on_server() noexcept {
  cancel_sent_ = true;
  cancel_sent_at_ = std::chrono::steady_clock::now();
  char error[256];
  if (cancel_) PQcancel(cancel_, error, sizeof error);
}

void Connection::interrupt() noexcept {
  interrupted_.store(true);
  if (!busy_.load()) return;
  char error[256];
  if (cancel_) PQcancel(cancel_, error, sizeof error);
}

void Connection::flush_out() {
  for (;;) {
    const int left = PQflush(conn_);
    if (left == 0) return;
    if (left < 0) fail("statement", nullptr);
    pollfd p{PQsocket(conn_), POLLIN | POLLOUT, 0};
    const int ready = ::poll(&p, 1, kSliceMs);
    if (ready < 0 && errno != EINTR) fail("statement", nullptr);
    if (ready == 0) {
      heed_interruption();
      continue;
    }
    // The server's answers are read meanwhile, so it never waits on us.
    if ((p.revents & POLLIN) && PQconsumeInput(conn_) != 1) fail("statement", nullptr);
  }
}

void Connection::heed_interruption() {
  if (cancel_sent_) {
    // A server that answers nothing, not even the cancel (stopped, cut off):
    // the session is closed, so the call ends. Its lock of a thread ends
    // only with the session, on the server, once the server has committed
    // or rolled back what it was given: nobody goes on from the thread
    // before that outcome.
    if (std::chrono::steady_clock::now() - cancel_sent_at_ >= kCancelAnswer) {
      close_now();
      busy_.store(false);
      throw Error(
          "PostgreSQL statement interrupted, and the server did not answer its cancel: the connection is "
          "closed",
          "57014", true);
    }
    return;
  }
  if (interrupted_.load()) {
    cancel_on_server();
  } else if (wait_interrupted()) {
    stopped_ = true;
    cancel_on_server();
  }
}

void Connection::await_result() {
  while (PQisBusy(conn_)) {
    if (!cancel_sent_ && interrupted_.load()) cancel_on_server();
    pollfd p{PQsocket(conn_), POLLIN, 0};
    const int ready = ::poll(&p, 1, kSliceMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("statement", nullptr);
    }
    if (ready == 0) {
      heed_interruption();
      continue;
    }
    if (PQconsumeInput(conn_) != 1) fail("statement", nullptr);
  }
}

namespace {

// One message group of a call, whose results come back in turn: a
// statement's parse, or the statement.
struct Sent {
  std::size_t statement;
  bool parse;
};

// The session holds no statement of the name (another hand emptied it), or
// holds one already (parsed by a call whose answer never came back).
bool lost_name(const std::string& state) { return state == "26000" || state == "42P05"; }

bool commits(std::span<const sql::Statement> statements) {
  return std::any_of(statements.begin(), statements.end(), [](const auto& s) { return s.text == "COMMIT"; });
}

// Queues the statements, each parsed first where it is new to the session,
// and the sync; false when libpq refuses one.
bool send_statements(PGconn* conn, std::span<const sql::Statement> statements, PreparedStatements& prepared,
                     std::vector<PreparedStatements::Use>& uses, std::vector<Sent>& sent) {
  uses.reserve(statements.size());
  sent.reserve(2 * statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const sql::Statement& s = statements[i];
    uses.push_back(prepared.use(s));
    const PreparedStatements::Use& use = uses.back();
    const BoundValues bound(s.values);  // copied into libpq's buffer by the send
    const int count = static_cast<int>(bound.pointers.size());
    if (use.parse) {
      if (PQsendPrepare(conn, use.name.c_str(), s.text.c_str(), count, nullptr) != 1) return false;
      sent.push_back({i, true});
    }
    const int queued = use.name.empty() ? PQsendQueryParams(conn, s.text.c_str(), count, nullptr, bound.pointers.data(),
                                                            bound.lengths.data(), nullptr, 0)
                                        : PQsendQueryPrepared(conn, use.name.c_str(), count, bound.pointers.data(),
                                                              bound.lengths.data(), nullptr, 0);
    if (queued != 1) return false;
    sent.push_back({i, false});
  }
  return PQpipelineSync(conn) == 1;
}

}  // namespace

std::int64_t Connection::execute(const sql::Statement& statement, std::vector<sql::Row>* rows) {
  return run({&statement, 1}, nullptr, rows, true);
}

void Connection::command(const char* text) { execute(sql::Statement{text, {}}); }

void Connection::pipeline(const std::vector<sql::Statement>& statements, std::vector<std::vector<sql::Row>>* rows) {
  run(statements, rows, nullptr, false);
}

std::int64_t Connection::run(std::span<const sql::Statement> statements, std::vector<std::vector<sql::Row>>* rows,
                             std::vector<sql::Row>* single_rows, bool single) {
  if (!conn_) begin_call();  // throws: the connection is closed
  const bool outside = PQtransactionStatus(conn_) == PQTRANS_IDLE;
  const std::size_t rows_before = single_rows ? single_rows->size() : 0;
  auto lone = [this](const char* text) {
    const sql::Statement statement{text, {}};
    exchange({&statement, 1}, nullptr, nullptr, true);
  };
  for (bool repeated = false;; repeated = true) {
    // Names the session may hold without knowing of them are let go of
    // first, outside a transaction.
    if (outside && prepared_.unsettled()) {
      lone("DEALLOCATE ALL");
      prepared_.settled();
    }
    try {
      return exchange(statements, rows, single_rows, single);
    } catch (const Error& e) {
      // A call begun outside a transaction was rolled back whole (its
      // implicit transaction, or the one it began): it is sent once more,
      // its statements parsed anew; not when the caller asked to stop.
      if (repeated || !lost_name(e.sqlstate()) || !outside || stopped_ || !open() || commits(statements)) throw;
    }
    if (PQtransactionStatus(conn_) != PQTRANS_IDLE) lone("ROLLBACK");
    if (single_rows) single_rows->resize(rows_before);
  }
}

// The statements in one pipeline. The first error decides: the statements
// after it were skipped, and the implicit transaction rolled back.
std::int64_t Connection::exchange(std::span<const sql::Statement> statements, std::vector<std::vector<sql::Row>>* rows,
                                  std::vector<sql::Row>* single_rows, bool single) {
  if (rows) rows->assign(statements.size(), {});
  begin_call();
  BusyScope call{busy_};
  prepared_.begin(PQtransactionStatus(conn_) != PQTRANS_IDLE);
  struct EndParses {
    PreparedStatements& prepared;
    ~EndParses() { prepared.end(); }
  } end_parses{prepared_};
  if (PQenterPipelineMode(conn_) != 1) fail("pipeline", nullptr);
  std::vector<PreparedStatements::Use> uses;
  std::vector<Sent> sent;
  // On a refusal the lease resets the connection left in pipeline mode.
  if (!send_statements(conn_, statements, prepared_, uses, sent)) fail("statement", nullptr);
  flush_out();
  std::string error_state;
  std::string error_message;
  bool failed = false;
  std::int64_t changed = 0;
  std::size_t done = 0;  // message groups whose results are all read
  for (;;) {
    await_result();
    PGresult* r = PQgetResult(conn_);
    if (!r) {
      if (done < sent.size()) {
        ++done;  // end of one group's results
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
    if (status == PGRES_FATAL_ERROR) {
      if (!failed) {
        failed = true;
        if (const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE)) error_state = s;
        error_message = PQresultErrorMessage(r);
      }
      if (PQstatus(conn_) == CONNECTION_BAD) break;
      continue;
    }
    if (done >= sent.size() || !ok_status(r)) continue;
    const Sent& group = sent[done];
    const std::string& text = statements[group.statement].text;
    if (group.parse) {
      prepared_.parsed(text);
      continue;
    }
    if (!uses[group.statement].name.empty()) prepared_.ran(text);
    std::vector<sql::Row>* into = single_rows ? single_rows : rows ? &(*rows)[group.statement] : nullptr;
    if (status == PGRES_TUPLES_OK && into) append_rows(r, *into);
    const char* count = PQcmdTuples(r);
    changed = count && *count ? std::stoll(count) : 0;
  }
  if (PQstatus(conn_) == CONNECTION_OK) PQexitPipelineMode(conn_);
  if (failed && lost_name(error_state)) prepared_.forget_all();
  // A lone statement stopped by wait_interrupted() says so, whatever its
  // outcome; a batch, its first error.
  if (single || !failed) end_call();
  busy_.store(false);
  if (!failed) return changed;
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
  prepared_.start_over();  // a new session holds none
  PQreset(conn_);
  if (PQstatus(conn_) != CONNECTION_OK)
    throw Error("cannot reconnect to PostgreSQL: " + redact_(trimmed(PQerrorMessage(conn_))), "08001", true);
  PQsetnonblocking(conn_, 1);
  // A new session: its own key to cancel with. (Never reset while another
  // thread may interrupt it.)
  if (cancel_) PQfreeCancel(cancel_);
  cancel_ = PQgetCancel(conn_);
}

void Connection::clear_interruption() noexcept { interrupted_.store(false); }

void Connection::make_idle() noexcept {
  if (PQstatus(conn_) != CONNECTION_OK) return;
  if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) return close_now();  // left mid-pipeline by a failure
  const PGTransactionStatusType t = PQtransactionStatus(conn_);
  if (t == PQTRANS_IDLE) return;
  if (t == PQTRANS_INTRANS || t == PQTRANS_INERROR) {
    PGresult* r = PQexec(conn_, "ROLLBACK");
    PQclear(r);
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
  }
  // Still busy or unknown: a fresh session is the only clean state. The next
  // acquire sees the connection as unusable and reconnects.
  close_now();
}

void Connection::close_now() noexcept {
  if (serves_holders_ && conn_) {
    HolderSockets& held = HolderSockets::get();
    std::lock_guard<std::mutex> lock(held.mutex);
    held.sockets.erase(PQsocket(conn_));
  }
  PQfinish(conn_);
  conn_ = nullptr;
  prepared_.start_over();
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
    while (free_.empty()) {
      if (freed_.wait_for(lock, std::chrono::milliseconds(kSliceMs), [&] { return !free_.empty(); })) break;
      // Looked at without the pool's lock: on the main thread the look takes
      // the interpreter's lock, which a thread waiting for this one may hold.
      lock.unlock();
      const bool interrupted = wait_interrupted();
      lock.lock();
      if (interrupted && free_.empty())
        throw Error("interrupted while waiting for a free PostgreSQL connection", "57014", false);
    }
    slot = free_.back();
    free_.pop_back();
  }
  Lease lease(*this, slot);
  if (!connections_[slot] || !connections_[slot]->usable()) lease.reconnect();
  return lease;
}

std::unique_ptr<Connection> Pool::open_extra() const { return std::make_unique<Connection>(conninfo_, redact_); }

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

std::vector<std::vector<sql::Row>> Database::write_batch_rows(const std::vector<sql::Statement>& statements) {
  std::vector<std::vector<sql::Row>> rows;
  auto lease = pool().acquire();
  lease->pipeline(statements, &rows);
  return rows;
}

void read_then_write_on(Connection& connection, const std::vector<sql::Statement>& reads,
                        const sql::Database::WritesFrom& then) {
  std::vector<sql::Statement> first;
  first.reserve(reads.size() + 1);
  first.push_back(sql::Statement{"BEGIN", {}});
  first.insert(first.end(), reads.begin(), reads.end());
  std::vector<std::vector<sql::Row>> rows;
  connection.pipeline(first, &rows);
  rows.erase(rows.begin());
  std::vector<sql::Statement> writes = then(std::move(rows));
  writes.push_back(sql::Statement{"COMMIT", {}});
  connection.pipeline(writes);
}

void transaction_on(Connection& connection, const std::function<void(sql::Session&)>& fn) {
  connection.command("BEGIN");
  LeaseSession session(connection);
  fn(session);
  connection.command("COMMIT");
}

void Database::read_then_write(const std::vector<sql::Statement>& reads, const WritesFrom& then) {
  // On a throw (from then or the writes) the lease rolls the transaction back
  // before the connection is reused.
  auto lease = pool().acquire();
  read_then_write_on(*lease, reads, then);
}

void Database::run_transaction(const std::function<void(sql::Session&)>& fn) {
  auto lease = pool().acquire();
  transaction_on(*lease, fn);  // on a throw the lease rolls back before the connection is reused
}

}  // namespace tarvello::postgres
