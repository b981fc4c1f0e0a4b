#include "engine/postgres/postgres_checkpoint_store.h"

namespace tarvello::postgres {
namespace {

// Serialises schema creation between stores opening at the same time; the
// number is only a name for the lock.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(7346112509)";
// Serialises the saves and deletes of one thread: of a resume claiming its
// pause, and of a delete_thread against a save (under READ COMMITTED a save
// committing between the delete's statements would keep its row and lose its
// values). The first number names the lock's purpose, the second the thread.
constexpr const char* kThreadLock = "SELECT pg_advisory_xact_lock(734611, hashtext($1))";

std::unique_ptr<postgres::Database> open_pool(const std::string& conn_str, std::size_t pool_size) {
  if (pool_size == 0) throw std::invalid_argument("pool_size must be at least 1");
  return std::make_unique<postgres::Database>(conn_str, pool_size);
}

}  // namespace

sql::Dialect PostgresCheckpointStore::dialect() {
  return sql::Dialect{"BIGSERIAL PRIMARY KEY",
                      kSchemaLock,
                      false,
                      kThreadLock,
                      // 1 -> 2: small channel values sit in their checkpoint's
                      // row; nothing moves, and a build reading version 1 alone
                      // refuses the rows it could not read.
                      {{}},
                      /*guarded_saves=*/true};
}

PostgresCheckpointStore::PostgresCheckpointStore(const std::string& conn_str, std::size_t pool_size)
    : PostgresCheckpointStore(open_pool(conn_str, pool_size)) {}

PostgresCheckpointStore::PostgresCheckpointStore(std::unique_ptr<postgres::Database> database)
    : sql::SqlCheckpointStore(std::move(database), dialect()),
      db_(static_cast<postgres::Database&>(this->database())) {}

}  // namespace tarvello::postgres
