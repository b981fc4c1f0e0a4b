#include "engine/sqlite/sqlite_checkpoint_store.h"

namespace tarvello::sqlite {

sql::Dialect SqliteCheckpointStore::dialect() {
  sql::Dialect d;
  // A rowid key: always above every row present, so save order holds without
  // AUTOINCREMENT's extra table write.
  d.serial_key = "INTEGER PRIMARY KEY";
  d.text_keeps_nul = true;
  // One writer at a time: a writing transaction already excludes every other.
  d.upgrades = {
      // 1 -> 2: the channel values were kept in a table ordered by its key
      // alone (WITHOUT ROWID), where a key comparison landing on a large
      // value's cell read the whole value; a rowid table with the key in an
      // index of its own reads keys only.
      {std::string("CREATE TABLE tarvello_checkpoint_blobs_rowid ") + sql::kBlobColumns,
       "INSERT INTO tarvello_checkpoint_blobs_rowid (thread_id, channel, digest, value) "
       "SELECT thread_id, channel, digest, value FROM tarvello_checkpoint_blobs",
       "DROP TABLE tarvello_checkpoint_blobs",
       "ALTER TABLE tarvello_checkpoint_blobs_rowid RENAME TO tarvello_checkpoint_blobs"},
      // 2 -> 3: small channel values sit in their checkpoint's row; nothing
      // moves, and a build reading version 2 at most refuses the rows it could
      // not read.
      {},
  };
  return d;
}

SqliteCheckpointStore::SqliteCheckpointStore(const std::string& db_path, const sqlite::Options& options)
    : sql::SqlCheckpointStore(std::make_unique<sqlite::Database>(db_path, options), dialect()) {}

}  // namespace tarvello::sqlite
