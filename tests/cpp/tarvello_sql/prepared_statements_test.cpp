// Statements a PostgreSQL session keeps parsed: sent by name once parsed,
// and never an error when the session lost them (another hand ran DISCARD ALL
// or DEALLOCATE ALL on it, as a pooler does between its clients) or when the
// session itself was replaced.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/postgres/pg_pool.h"
#include "tests/cpp/tarvello_sql/store_kinds.h"

namespace prepared_statements_test {

namespace {

using tarvello::postgres::Database;
using tarvello::sql::Row;
using tarvello::sql::Session;
using tarvello::sql::Statement;

std::string server_uri() { return test_server_uri(); }

class Server : public ::testing::Test {
 protected:
  void SetUp() override {
    if (server_uri().empty()) GTEST_SKIP() << "TARVELLO_TEST_PG_URI is not set";
  }
};

// The way another hand empties the session: DISCARD ALL or DEALLOCATE ALL.
class PreparedStatements : public Server, public ::testing::WithParamInterface<std::string> {};

// A statement with a value, of its own text per `tag`.
Statement tagged(const std::string& tag, const std::string& value) {
  return Statement{"SELECT CAST($1 AS TEXT) || '-" + tag + "'", {value}};
}

std::string only(const std::vector<Row>& rows) {
  EXPECT_EQ(rows.size(), 1u);
  return rows.empty() || !rows[0][0] ? std::string() : *rows[0][0];
}

// What the pool's one session holds, asked as text (a statement without values).
long long names_held(Database& db) {
  return std::stoll(only(db.query(Statement{"SELECT count(*) FROM pg_prepared_statements", {}})));
}

// Another hand on the pool's one session, outside its memory of what it parsed.
void empty_the_session(Database& db, const std::string& how) { db.pool().acquire()->command(how.c_str()); }

TEST_P(PreparedStatements, EveryKindOfCallGoesOnOnceTheSessionLostItsStatements) {
  Database db(server_uri(), 1);
  EXPECT_EQ(only(db.query(tagged("a", "1"))), "1-a");
  EXPECT_EQ(names_held(db), 1);  // parsed once, kept by the session

  empty_the_session(db, GetParam());
  EXPECT_EQ(names_held(db), 0);
  EXPECT_EQ(only(db.query(tagged("a", "2"))), "2-a");
  EXPECT_EQ(names_held(db), 1);

  empty_the_session(db, GetParam());
  auto batch = db.write_batch_rows({tagged("a", "3"), tagged("b", "4"), tagged("a", "5")});
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(only(batch[0]) + only(batch[1]) + only(batch[2]), "3-a4-b5-a");
  EXPECT_EQ(names_held(db), 2);

  // Reads then writes, in one transaction begun by the first round trip.
  empty_the_session(db, GetParam());
  std::vector<std::vector<Row>> read;
  db.read_then_write({tagged("a", "6"), tagged("b", "7")}, [&](std::vector<std::vector<Row>> rows) {
    read = std::move(rows);
    return std::vector<Statement>{tagged("b", "8"), tagged("c", "9")};
  });
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(only(read[0]) + only(read[1]), "6-a7-b");

  empty_the_session(db, GetParam());
  std::string seen;
  db.transaction([&](Session& s) {
    seen += only(s.query(tagged("a", "10")));
    seen += only(s.query(tagged("c", "11")));
  });
  EXPECT_EQ(seen, "10-a11-c");
  // Sent again, they are held again.
  EXPECT_EQ(only(db.query(tagged("a", "12"))) + only(db.query(tagged("c", "13"))), "12-a13-c");
  EXPECT_GE(names_held(db), 2);
}

// The session lost a statement parsed before a later one: a transaction
// that has seen only the later one on the server sends the earlier one as
// text, since a transaction that failed on its name could not be repeated.
TEST_P(PreparedStatements, ATransactionNeverMeetsANameTheSessionLost) {
  Database db(server_uri(), 1);
  EXPECT_EQ(only(db.query(tagged("old", "1"))), "1-old");
  empty_the_session(db, GetParam());

  std::vector<std::vector<Row>> read;
  std::vector<std::vector<Row>> written;
  db.read_then_write({tagged("new", "2")}, [&](std::vector<std::vector<Row>> rows) {
    read = std::move(rows);
    return std::vector<Statement>{tagged("old", "3"), tagged("new", "4")};
  });
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(only(read[0]), "2-new");

  std::string seen;
  db.transaction([&](Session& s) {
    seen += only(s.query(tagged("newer", "5")));
    seen += only(s.query(tagged("old", "6")));
    seen += only(s.query(tagged("new", "7")));
  });
  EXPECT_EQ(seen, "5-newer6-old7-new");
  EXPECT_EQ(only(db.query(tagged("old", "8"))), "8-old");
}

// Another hand deallocates one statement: the session lets go of all it
// held before it parses again, so that a transaction parsing one of the
// others anew never meets its name still held.
TEST_F(Server, OneStatementDeallocatedByAnotherHand) {
  Database db(server_uri(), 1);
  EXPECT_EQ(only(db.query(tagged("a", "1"))) + only(db.query(tagged("b", "2"))), "1-a2-b");
  const std::string name_of_b =
      only(db.query(Statement{"SELECT name FROM pg_prepared_statements WHERE statement LIKE '%''-b'''", {}}));
  empty_the_session(db, "DEALLOCATE " + name_of_b);
  EXPECT_EQ(only(db.query(tagged("b", "3"))), "3-b");
  std::string seen;
  db.transaction([&](Session& s) { seen = only(s.query(tagged("a", "4"))); });  // parsed again, mid-transaction
  EXPECT_EQ(seen, "4-a");
  auto batch = db.write_batch_rows({tagged("a", "5"), tagged("b", "6")});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(only(batch[0]) + only(batch[1]), "5-a6-b");
  EXPECT_EQ(names_held(db), 2);
}

INSTANTIATE_TEST_SUITE_P(Pooler, PreparedStatements, ::testing::Values("DISCARD ALL", "DEALLOCATE ALL"));

// One new text twice in one round trip: parsed once, run twice.
TEST_F(Server, ANewTextTwiceInOneBatch) {
  Database db(server_uri(), 1);
  auto batch = db.write_batch_rows({tagged("twice", "1"), tagged("twice", "2")});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(only(batch[0]) + only(batch[1]), "1-twice2-twice");
  EXPECT_EQ(names_held(db), 1);
}

// The session ended by the server: the pool's connection is replaced, and
// what the old session had parsed is parsed again in the new one; a
// connection reset in place starts over as well.
TEST_F(Server, ANewSessionParsesAgain) {
  Database db(server_uri(), 1);
  Database admin(server_uri(), 1);
  auto end_session = [&](const std::string& pid) {
    admin.query(Statement{"SELECT pg_terminate_backend(CAST($1 AS INTEGER))", {pid}});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (only(admin.query(
               Statement{"SELECT count(*) FROM pg_stat_activity WHERE pid = CAST($1 AS INTEGER)", {pid}})) != "0") {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A backend leaves the activity view a moment before its socket closes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };

  EXPECT_EQ(only(db.query(tagged("a", "1"))), "1-a");
  end_session(only(db.query(Statement{"SELECT pg_backend_pid()", {}})));
  EXPECT_EQ(only(db.query(tagged("a", "2"))), "2-a");
  EXPECT_GE(db.pool().reconnect_count(), 1u);
  EXPECT_EQ(names_held(db), 1);

  tarvello::postgres::Redactor redact(server_uri());
  tarvello::postgres::Connection connection(server_uri(), redact);
  std::vector<Row> rows;
  connection.execute(tagged("a", "3"), &rows);
  connection.execute(Statement{"SELECT pg_backend_pid()", {}}, &rows);
  ASSERT_EQ(rows.size(), 2u);
  end_session(*rows[1][0]);
  connection.reset();
  rows.clear();
  connection.command("BEGIN");
  connection.execute(tagged("a", "4"), &rows);
  connection.command("COMMIT");
  EXPECT_EQ(only(rows), "4-a");
}

}  // namespace

}  // namespace prepared_statements_test
