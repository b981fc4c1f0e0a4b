// delete_thread from a second store object while a writer saves to the same
// thread: the thread ends either gone or whole, never with checkpoints whose
// channel values were deleted under them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/cpp/tarvello_sql/store_kinds.h"

namespace delete_race_test {

namespace {

using tarvello::json;
using tarvello::graph::Checkpoint;

constexpr int kRounds = 30;
constexpr int kSaves = 40;

class DeleteRace : public StoreKinds {};

// Each save carries one large value shared by every checkpoint (as a run's
// unchanged channel is: the writer knows it and asks whether the database
// still holds it) and one small value that changes.
TEST_P(DeleteRace, ThreadEndsGoneOrWhole) {
  auto writer = open();
  auto deleter = open();
  const auto big = tarvello::make_committed(json{{"doc", std::string(20000, 'x')}});
  int torn = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string thread = fresh("t");
    std::atomic<bool> done{false};
    std::thread deleting([&] {
      while (!done.load()) deleter->delete_thread(thread);
    });
    for (int i = 0; i < kSaves; ++i) {
      Checkpoint c;
      c.id = fresh("c");
      c.thread_id = thread;
      c.channel_values.set("big", big);
      c.channel_values.set("n", tarvello::make_committed(json(i)));
      c.step = i;
      writer->save(c);
    }
    done = true;
    deleting.join();
    // A store object of its own: nothing read comes from a cache.
    try {
      for (const auto& c : open()->list(thread, kSaves)) {
        EXPECT_EQ(c.channel_values.find("big")->at("doc").get<std::string>().size(), 20000u);
        EXPECT_TRUE(c.channel_values.find("n")->is_number());
      }
    } catch (const std::exception& e) {
      ++torn;
      ADD_FAILURE() << "round " << round << ": " << e.what();
    }
  }
  EXPECT_EQ(torn, 0);
}

// A database that, once a save has asked which values the thread holds,
// lets another store delete the thread before the save goes on (or, where
// the save holds the thread off, lets the delete wait its turn).
class DeleteAfterAsking : public tarvello::sql::Database {
 public:
  DeleteAfterAsking(std::unique_ptr<tarvello::sql::Database> inner, std::function<void()> remove)
      : inner_(std::move(inner)), remove_(std::move(remove)) {}
  ~DeleteAfterAsking() override {
    for (auto& d : deletes_) d.wait();
  }
  std::vector<tarvello::sql::Row> query(const tarvello::sql::Statement& s) override {
    auto rows = inner_->query(s);
    after(s);
    return rows;
  }
  void write_batch(const std::vector<tarvello::sql::Statement>& s) override { inner_->write_batch(s); }

 protected:
  void run_transaction(const std::function<void(tarvello::sql::Session&)>& fn) override {
    inner_->transaction([&](tarvello::sql::Session& s) {
      Asking session(*this, s);
      fn(session);
    });
  }

 private:
  struct Asking : tarvello::sql::Session {
    Asking(DeleteAfterAsking& owner, tarvello::sql::Session& inner) : db(owner), s(inner) {}
    std::int64_t execute(const tarvello::sql::Statement& st) override { return s.execute(st); }
    std::vector<tarvello::sql::Row> query(const tarvello::sql::Statement& st) override {
      auto rows = s.query(st);
      db.after(st);
      return rows;
    }
    DeleteAfterAsking& db;
    tarvello::sql::Session& s;
  };
  void after(const tarvello::sql::Statement& s) {
    if (s.text.rfind("SELECT digest FROM tarvello_checkpoint_blobs", 0) != 0) return;
    deletes_.push_back(std::async(std::launch::async, remove_));
    deletes_.back().wait_for(std::chrono::milliseconds(300));
  }
  std::unique_ptr<tarvello::sql::Database> inner_;
  std::function<void()> remove_;
  std::vector<std::future<void>> deletes_;
};

class Probe : public tarvello::sql::SqlCheckpointStore {
 public:
  Probe(std::unique_ptr<tarvello::sql::Database> db, const tarvello::sql::Dialect& d)
      : SqlCheckpointStore(std::move(db), d) {}
};

// The same, step by step: a delete lands right after the save asked which
// large values the thread holds.
TEST_P(DeleteRace, ADeleteRightAfterTheHeldCheckLeavesTheThreadWhole) {
  auto deleter = open();
  const std::string thread = fresh("t");
  std::unique_ptr<tarvello::sql::Database> inner;
  tarvello::sql::Dialect dialect;
  if (GetParam() == "sqlite") {
    inner = std::make_unique<tarvello::sqlite::Database>(path);
    dialect = tarvello::sqlite::SqliteCheckpointStore::dialect();
  } else {
    inner = std::make_unique<tarvello::postgres::Database>(std::getenv("TARVELLO_TEST_PG_URI"), 1);
    dialect = tarvello::postgres::PostgresCheckpointStore::dialect();
  }
  {
    Probe writer(std::make_unique<DeleteAfterAsking>(std::move(inner), [&] { deleter->delete_thread(thread); }),
                 dialect);
    const auto big = tarvello::make_committed(json{{"doc", std::string(20000, 'x')}});
    for (int i = 0; i < 2; ++i) {  // the second asks whether the first's value is held
      Checkpoint c;
      c.id = fresh("c");
      c.thread_id = thread;
      c.channel_values.set("big", big);
      c.step = i;
      writer.save(c);
    }
  }
  for (const auto& c : open()->list(thread, 10))
    EXPECT_EQ(c.channel_values.find("big")->at("doc").get<std::string>().size(), 20000u);
}

INSTANTIATE_TEST_SUITE_P(Stores, DeleteRace, ::testing::Values("sqlite", "postgres"));

}  // namespace

}  // namespace delete_race_test
