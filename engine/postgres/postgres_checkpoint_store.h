#pragma once
// Checkpoints in PostgreSQL through a fixed pool of libpq connections.
#include <cstdint>
#include <string>

#include "engine/postgres/pg_pool.h"
#include "engine/sql/sql_checkpoint_store.h"

namespace tarvello::postgres {

class PostgresCheckpointStore : public sql::SqlCheckpointStore {
 public:
  // Opens pool_size connections and makes the schema; throws when either
  // fails (std::invalid_argument for a pool size of zero). Errors never carry
  // the connection string.
  PostgresCheckpointStore(const std::string& conn_str, std::size_t pool_size);

  // What this store tells the SQL layer about PostgreSQL (a test wraps the
  // database with it).
  static sql::Dialect dialect();

  std::size_t pool_size() const noexcept { return db_.pool_size(); }
  // Pool slots of this process's pool replaced after their connection broke.
  std::uint64_t reconnect_count() const { return db_.pool().reconnect_count(); }

 private:
  explicit PostgresCheckpointStore(std::unique_ptr<postgres::Database> database);
  postgres::Database& db_;
};

}  // namespace tarvello::postgres
