#pragma once
// A test over store kinds by name ("memory", "sqlite", "postgres"): open()
// gives a new store object on one shared database per test (a SQLite file
// removed afterwards; the test server, skipped where it is not at hand).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "engine/core/graph/in_memory_checkpoint_store.h"
#include "engine/postgres/postgres_checkpoint_store.h"
#include "engine/sqlite/sqlite_checkpoint_store.h"

// The test server's URI, or "" where none is set: a test then skips, and
// fails where CI promises a server.
inline std::string test_server_uri() {
  const char* uri = std::getenv("TARVELLO_TEST_PG_URI");
  if (uri && *uri) return uri;
  const char* ci = std::getenv("CI");
  if (ci && std::string(ci) == "true") ADD_FAILURE() << "TARVELLO_TEST_PG_URI is not set";
  return "";
}

inline std::string fresh(const std::string& base) {
  static std::mt19937_64 rng{std::random_device{}()};
  return base + "-" + std::to_string(rng());
}

class StoreKinds : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string kind = GetParam();
    if (kind == "memory") {
      auto shared = std::make_shared<tarvello::graph::InMemoryCheckpointStore>();
      open = [shared] { return shared; };
    } else if (kind == "sqlite") {
      path = (std::filesystem::temp_directory_path() / (fresh("stores") + ".db")).string();
      open = [this] { return std::make_shared<tarvello::sqlite::SqliteCheckpointStore>(path); };
    } else {
      const std::string text = test_server_uri();
      if (text.empty()) GTEST_SKIP() << "TARVELLO_TEST_PG_URI is not set";
      open = [text] { return std::make_shared<tarvello::postgres::PostgresCheckpointStore>(text, 1); };
    }
  }
  void TearDown() override {
    if (!path.empty())
      for (const char* suffix : {"", "-wal", "-shm", "-tarvello-holds"}) std::filesystem::remove(path + suffix);
  }
  std::function<std::shared_ptr<tarvello::graph::CheckpointStore>()> open;
  std::string path;
};
