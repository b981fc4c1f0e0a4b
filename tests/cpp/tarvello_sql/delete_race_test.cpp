// delete_thread from a second store object while a writer saves to the same
// thread: the thread ends either gone or whole, never with checkpoints whose
// channel values were deleted under them.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "tests/cpp/tarvello_sql/store_kinds.h"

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

INSTANTIATE_TEST_SUITE_P(Stores, DeleteRace, ::testing::Values("sqlite", "postgres"));

}  // namespace
