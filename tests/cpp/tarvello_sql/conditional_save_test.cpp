// save_if_latest: of writers expecting the same latest checkpoint, exactly one
// saves, whether they share a store object or each open the database itself.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/cpp/tarvello_sql/store_kinds.h"

namespace conditional_save_test {

namespace {

using tarvello::graph::Checkpoint;
using tarvello::graph::CheckpointStore;

// Sets the number of threads and of stores, and the count the start barrier waits for.
constexpr int kWriters = 4;

// The id is made anew on each call, so two checkpoints with the same n still differ;
// save_if_latest compares ids, not steps.
Checkpoint checkpoint_of(const std::string& thread, int n) {
  Checkpoint c;
  c.id = fresh("c");
  c.thread_id = thread;
  c.channel_values = tarvello::json{{"n", n}};
  c.step = n;
  return c;
}

class ConditionalSave : public StoreKinds {};

TEST_P(ConditionalSave, SavesOnlyOverTheExpectedLatest) {
  auto store = open();
  const std::string thread = fresh("t");
  Checkpoint first = checkpoint_of(thread, 1);
  EXPECT_FALSE(store->save_if_latest(first, "nothing"));  // a thread without checkpoints
  EXPECT_FALSE(store->load_latest(thread));
  store->save(first);
  Checkpoint second = checkpoint_of(thread, 2);
  EXPECT_FALSE(store->save_if_latest(second, "another"));
  EXPECT_EQ(store->load_latest(thread)->id, first.id);
  EXPECT_TRUE(store->save_if_latest(second, first.id));
  EXPECT_EQ(store->load_latest(thread)->id, second.id);
  // first.id was the latest once, but second has replaced it, so a stale expectation is refused
  // like an unknown one. The count of 2 below shows that none of the three refused saves left a
  // row.
  EXPECT_FALSE(store->save_if_latest(checkpoint_of(thread, 3), first.id));
  EXPECT_EQ(store->list(thread, 10).size(), 2u);
}

TEST_P(ConditionalSave, OfRacingWritersExactlyOneSaves) {
  const std::string thread = fresh("race");
  Checkpoint paused = checkpoint_of(thread, 0);
  open()->save(paused);
  std::vector<std::shared_ptr<CheckpointStore>> stores;
  for (int i = 0; i < kWriters; ++i) stores.push_back(open());
  for (int round = 0; round < 5; ++round) {
    // Read once, before any thread starts, so that all the writers compete over the same id. Later
    // rounds pick up the previous round's winner here.
    const std::string expected = stores[0]->load_latest(thread)->id;
    std::atomic<int> ready{0}, saved{0};
    std::vector<Checkpoint> mine;
    // Steps keep rising across rounds: round 0 uses 1 to 4, round 1 uses 5 to 8, all above the
    // paused checkpoint's 0.
    for (int i = 0; i < kWriters; ++i) mine.push_back(checkpoint_of(thread, round * kWriters + i + 1));
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] {
        // A spin barrier: no writer tries to save until all of them have arrived, which makes the
        // attempts overlap.
        ++ready;
        while (ready.load() < kWriters) std::this_thread::yield();
        if (stores[i]->save_if_latest(mine[i], expected)) ++saved;
      });
    // The threads use this round's locals by reference, so they must end before the counts are
    // read and the locals go away.
    for (auto& w : writers) w.join();
    EXPECT_EQ(saved.load(), 1);
    // The paused checkpoint plus one winner per round: 2 after round 0, 6 after round 4.
    EXPECT_EQ(stores[0]->list(thread, 100).size(), static_cast<std::size_t>(round + 2));
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, ConditionalSave, ::testing::Values("memory", "sqlite", "postgres"));

}  // namespace

}  // namespace conditional_save_test
