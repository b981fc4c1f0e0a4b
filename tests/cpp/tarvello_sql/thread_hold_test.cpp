// A durable store's hold of a thread (ThreadLease): one holder at a time
// across store objects, writes made through it, and a write under way that
// interrupt() stops and rolls back while another connection keeps it waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/postgres/pg_pool.h"
#include "engine/sqlite/sqlite_database.h"
#include "tests/cpp/tarvello_sql/store_kinds.h"

namespace thread_hold_test {

namespace {

using tarvello::graph::Checkpoint;
using tarvello::graph::ThreadLease;

Checkpoint checkpoint_of(const std::string& thread, int n) {
  Checkpoint c;
  c.id = fresh("c");
  c.thread_id = thread;
  c.channel_values = tarvello::json{{"n", n}};
  c.step = n;
  return c;
}

class ThreadHold : public StoreKinds {};

TEST_P(ThreadHold, OneHolderAcrossStoreObjects) {
  auto first = open();
  auto second = open();
  const std::string thread = fresh("t");
  ASSERT_TRUE(first->keeps_thread_holds());
  EXPECT_EQ(first->thread_scope(), second->thread_scope());
  std::unique_ptr<ThreadLease> held = first->try_hold_thread(thread);
  ASSERT_TRUE(held);
  EXPECT_FALSE(second->try_hold_thread(thread));
  EXPECT_TRUE(second->try_hold_thread(fresh("other")));  // another thread is free
  held->save(checkpoint_of(thread, 1));
  held.reset();
  std::unique_ptr<ThreadLease> next = second->try_hold_thread(thread);
  ASSERT_TRUE(next);
  next->save(checkpoint_of(thread, 2));
  EXPECT_EQ(first->list(thread, 10).size(), 2u);
}

// Holders on threads of their own, each with a store object of its own, take
// turns on one thread: never two at once, and every save is kept.
TEST_P(ThreadHold, HoldersTakeTurns) {
  const std::string thread = fresh("t");
  constexpr int kHolders = 4;
  constexpr int kTurns = 10;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> holders;
  for (int h = 0; h < kHolders; ++h)
    holders.emplace_back([&, store = open()] {
      for (int turn = 0; turn < kTurns; ++turn) {
        std::unique_ptr<ThreadLease> held;
        while (!(held = store->try_hold_thread(thread))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        held->save(checkpoint_of(thread, turn));
        inside.fetch_sub(1);
      }
    });
  for (auto& t : holders) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(open()->list(thread, 1000).size(), static_cast<std::size_t>(kHolders * kTurns));
}

// Another connection keeps the checkpoints' write lock for a second; the
// holder's save waits for it until interrupt() stops it: it throws long
// before the lock is let go, and nothing of it is saved.
TEST_P(ThreadHold, InterruptStopsAWaitingSaveAndRollsItBack) {
  auto store = open();
  const std::string thread = fresh("t");
  store->save(checkpoint_of(fresh("schema"), 0));  // the schema exists
  std::atomic<bool> locked{false};
  std::chrono::steady_clock::time_point released;
  std::thread other([&] {
    auto keep = [&](tarvello::sql::Session& s) {
      if (GetParam() == "postgres") s.execute({"LOCK TABLE tarvello_checkpoints IN EXCLUSIVE MODE", {}});
      locked = true;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      released = std::chrono::steady_clock::now();
    };
    if (GetParam() == "sqlite") {
      tarvello::sqlite::Database db(path);
      db.transaction(keep);  // BEGIN IMMEDIATE: the write lock
    } else {
      tarvello::postgres::Database db(std::getenv("TARVELLO_TEST_PG_URI"), 1);
      db.transaction(keep);
    }
  });
  while (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::unique_ptr<ThreadLease> held = store->try_hold_thread(thread);
  ASSERT_TRUE(held);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held->interrupt();
  });
  EXPECT_ANY_THROW(held->save(checkpoint_of(thread, 1)));
  const auto threw = std::chrono::steady_clock::now();
  stopper.join();
  other.join();
  EXPECT_LT(threw, released);  // stopped, not waited out
  EXPECT_TRUE(store->list(thread, 10).empty());
  // A later write through the hold is refused; a new holder writes.
  EXPECT_ANY_THROW(held->save(checkpoint_of(thread, 2)));
  held.reset();
  std::unique_ptr<ThreadLease> next = store->try_hold_thread(thread);
  ASSERT_TRUE(next);
  next->save(checkpoint_of(thread, 3));
  EXPECT_EQ(store->list(thread, 10).size(), 1u);
}

// A large value saved through a hold is neither asked for nor written again
// by its later saves, as long as the hold lasts: only a holder deletes the
// thread. A delete through the hold itself, or a later hold after another
// holder's delete, stores it anew.
TEST_P(ThreadHold, SavesThroughAHoldKeepTheirValuesAcrossDeletes) {
  auto store = open();
  auto other = open();
  const std::string thread = fresh("t");
  const auto big = tarvello::make_committed(tarvello::json{{"doc", std::string(20000, 'x')}});
  int step = 0;
  auto save_big = [&](ThreadLease& held) {
    Checkpoint c = checkpoint_of(thread, ++step);
    c.channel_values = tarvello::json::object();
    c.channel_values.set("big", big);
    held.save(c);
  };
  auto loads_whole = [&] {
    auto latest = open()->load_latest(thread);  // a store object of its own: nothing from a cache
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->step, step);
    EXPECT_EQ(latest->channel_values.find("big")->at("doc").get<std::string>().size(), 20000u);
  };
  std::unique_ptr<ThreadLease> held = store->try_hold_thread(thread);
  ASSERT_TRUE(held);
  save_big(*held);
  save_big(*held);
  loads_whole();
  held->delete_thread();
  EXPECT_TRUE(open()->list(thread, 10).empty());
  save_big(*held);
  loads_whole();
  held.reset();

  other->delete_thread(thread);  // another holder, in between
  held = store->try_hold_thread(thread);
  ASSERT_TRUE(held);
  save_big(*held);
  save_big(*held);
  loads_whole();
}

INSTANTIATE_TEST_SUITE_P(Stores, ThreadHold, ::testing::Values("sqlite", "postgres"));

}  // namespace

}  // namespace thread_hold_test
