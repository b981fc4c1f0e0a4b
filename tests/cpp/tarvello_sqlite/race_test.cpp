// Writers racing on the same store, without any GIL to order them: one
// append per history position and one outcome per dispatch win, whether the
// writers share a store object or open the same SQLite file separately.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/context/context_store.h"
#include "engine/core/context/dispatch_receipt_store.h"
#include "engine/sqlite/sqlite_context_store.h"
#include "engine/sqlite/sqlite_dispatch_receipt_store.h"

namespace race_test {

namespace {

using namespace tarvello;

// Each race expects one win and kWriters - 1 losses, so 1 and 3 here. It is also the size of the
// start barrier: fewer threads than this would leave the others spinning forever.
constexpr int kWriters = 4;

// The generator is static and takes no lock, so paths are drawn on the test's own thread, before
// the writers start.
std::string temp_db(const std::string& base) {
  static std::mt19937_64 rng{std::random_device{}()};
  return (std::filesystem::temp_directory_path() / (base + "-" + std::to_string(rng()) + ".db")).string();
}

// The suffixes cover SQLite's write-ahead log and shared-memory files; removing one that does not
// exist is no error. Call it once the stores are gone: both races keep theirs in locals, which end
// before this runs.
void remove_db(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

RuntimeHistoryRecord history(std::uint64_t sequence, std::optional<std::string> predecessor, std::string message_id) {
  RuntimeHistoryRecordData d;
  d.feed_id = "feed";
  d.sequence = sequence;
  d.message_id = std::move(message_id);
  d.predecessor_id = std::move(predecessor);
  return RuntimeHistoryRecord::create(std::move(d));
}

// Each writer gets its own store from open(i).
template <class Open>
void race_appends(Open&& open) {
  const ContextStoreFeed feed{"owner", "feed"};
  // The loop below calls open(0) again, so with SQLite this is a fifth store on the file, while
  // the in-memory test gets the same object back.
  auto first = open(0);
  auto one = history(1, std::nullopt, "m-1");
  ASSERT_EQ(first->append_history(feed, one, std::nullopt), ContextStoreAppendResult::Appended);

  std::vector<std::shared_ptr<ContextStore>> stores;
  for (int i = 0; i < kWriters; ++i) stores.push_back(open(i));
  std::atomic<int> ready{0}, appended{0}, conflicts{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      // All writers claim sequence 2 after the same predecessor. The message ids differ ("m-2-0"
      // to "m-2-3"), so the records compete instead of repeating one another.
      auto mine = history(2, one.id(), "m-2-" + std::to_string(i));
      // Each writer counts itself in and spins until all have, so the appends start close together
      // and not in the order the threads were made.
      ++ready;
      while (ready.load() < kWriters) std::this_thread::yield();
      auto result = stores[i]->append_history(feed, mine, one.id());
      (result == ContextStoreAppendResult::Appended ? appended : conflicts)++;
    });
  }
  // The threads use the counters, the stores and the first record by reference, so they must end
  // before the counts are read or this function returns.
  for (auto& w : writers) w.join();
  EXPECT_EQ(appended.load(), 1);
  EXPECT_EQ(conflicts.load(), kWriters - 1);
  EXPECT_EQ(first->history_head(feed).sequence, 2u);
}

// The index is ignored and each writer gets the same object, so only the store's own
// synchronisation orders the appends.
TEST(ContextStoreRace, InMemoryOneStore) {
  auto store = std::make_shared<InMemoryContextStore>();
  race_appends([&](int) { return store; });
}

TEST(ContextStoreRace, SQLiteOneConnectionPerWriter) {
  const std::string path = temp_db("context");
  race_appends([&](int) { return std::make_shared<sqlite::SQLiteContextStore>(path, nullptr); });
  remove_db(path);
}

// Store cannot be deduced from open, so callers name it; Open is deduced as usual.
template <class Store, class Open>
void race_settles(Open&& open) {
  ProviderDispatchReceiptData r;
  r.dispatch_id = "d";
  r.provider_binding_identity = "p";
  r.assembly_receipt_id = "a";
  r.normalized_request_digest = "n";
  auto receipt = ProviderDispatchReceipt::create(r);
  std::vector<std::shared_ptr<Store>> stores;
  for (int i = 0; i < kWriters; ++i) stores.push_back(open(i));
  // The receipt is stored once, before any thread starts, so that the race is only over its
  // outcome.
  ASSERT_EQ(stores[0]->persist("scope", receipt), ProviderDispatchReceiptPutResult::Stored);

  std::atomic<int> ready{0}, stored{0}, conflicts{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      ProviderDispatchOutcomeReceiptData o;
      o.dispatch_id = "d";
      o.dispatch_receipt_id = receipt.id();
      o.state = ProviderDispatchState::Succeeded;
      // Differing digests make the four outcomes contradict each other, so a second settle is no
      // mere repeat of the first.
      o.response_digest = "response-" + std::to_string(i);
      auto outcome = ProviderDispatchOutcomeReceipt::create(o);
      ++ready;
      while (ready.load() < kWriters) std::this_thread::yield();
      auto result = stores[i]->settle("scope", outcome);
      (result == ProviderDispatchOutcomePutResult::Stored ? stored : conflicts)++;
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(stored.load(), 1);
  EXPECT_EQ(conflicts.load(), kWriters - 1);
  EXPECT_EQ(stores[0]->state("scope", "d"), ProviderDispatchState::Succeeded);
}

TEST(DispatchStoreRace, InMemoryOneStore) {
  auto store = std::make_shared<InMemoryProviderDispatchReceiptStore>();
  race_settles<InMemoryProviderDispatchReceiptStore>([&](int) { return store; });
}

TEST(DispatchStoreRace, SQLiteOneConnectionPerWriter) {
  const std::string path = temp_db("receipts");
  race_settles<sqlite::SQLiteProviderDispatchReceiptStore>(
      [&](int) { return std::make_shared<sqlite::SQLiteProviderDispatchReceiptStore>(path); });
  remove_db(path);
}

}  // namespace

}  // namespace race_test
