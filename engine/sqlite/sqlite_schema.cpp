/*
 * Creates a component's tables and settles its schema version in a single transaction, then
 * compares the recorded version with the one the caller expects.
 */
#include "engine/sqlite/sqlite_schema.h"

#include <stdexcept>

namespace tarvello::sqlite {

void ensure_schema(Database& db, const std::string& component, std::int64_t version,
                   const std::vector<std::string>& ddl) {
  std::int64_t found = 0;
  db.transaction([&](sql::Session& s) {
    s.execute(sql::Statement{
        "CREATE TABLE IF NOT EXISTS tarvello_schema_version (component TEXT PRIMARY KEY, version BIGINT NOT NULL)",
        {}});
    for (const auto& text : ddl) s.execute(sql::Statement{text, {}});
    // An existing version row is kept, so the read below yields the recorded number, not
    // necessarily ours: a file recorded at 1 and opened with version 2 still reads 1, and the
    // check after the transaction throws.
    s.execute(
        sql::Statement{"INSERT INTO tarvello_schema_version (component, version) VALUES ($1, $2) "
                       "ON CONFLICT DO NOTHING",
                       {component, version}});
    auto rows =
        s.query(sql::Statement{"SELECT version FROM tarvello_schema_version WHERE component = $1", {component}});
    found = rows.empty() ? 0 : sql::to_int(rows[0][0]);
  });
  if (found != version)
    throw std::runtime_error(component + " store: the database holds schema version " + std::to_string(found) +
                             ", this build reads version " + std::to_string(version));
}

}  // namespace tarvello::sqlite
