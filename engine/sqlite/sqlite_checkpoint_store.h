#pragma once
// Checkpoints in one SQLite file, shared by every process that opens it.
#include <string>

#include "engine/sql/sql_checkpoint_store.h"
#include "engine/sqlite/sqlite_database.h"

namespace tarvello::sqlite {

class SqliteCheckpointStore : public sql::SqlCheckpointStore {
 public:
  // Opens (creating if missing) the file, or ":memory:", and makes the
  // schema; throws when either fails.
  explicit SqliteCheckpointStore(const std::string& db_path, const sqlite::Options& options = {});
  // What this store tells the SQL layer about SQLite (a test wraps the
  // database with it).
  static sql::Dialect dialect();
};

}  // namespace tarvello::sqlite
