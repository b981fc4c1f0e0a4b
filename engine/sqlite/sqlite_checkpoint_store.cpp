#include "engine/sqlite/sqlite_checkpoint_store.h"

namespace tarvello::sqlite {

SqliteCheckpointStore::SqliteCheckpointStore(const std::string& db_path, const sqlite::Options& options)
    : sql::SqlCheckpointStore(std::make_unique<sqlite::Database>(db_path, options),
                              // A rowid key: always above every row present, so save
                              // order holds without AUTOINCREMENT's extra table write.
                              sql::Dialect{"INTEGER PRIMARY KEY", "", " WITHOUT ROWID", true, ""}) {}

}  // namespace tarvello::sqlite
