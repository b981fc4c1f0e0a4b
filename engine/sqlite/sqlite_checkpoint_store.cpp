#include "engine/sqlite/sqlite_checkpoint_store.h"

namespace tarvello::graph {

SqliteCheckpointStore::SqliteCheckpointStore(const std::string& db_path, const sqlite::Options& options)
    : sql::SqlCheckpointStore(std::make_unique<sqlite::Database>(db_path, options),
                              sql::Dialect{"INTEGER PRIMARY KEY AUTOINCREMENT", ""}) {}

}  // namespace tarvello::graph
