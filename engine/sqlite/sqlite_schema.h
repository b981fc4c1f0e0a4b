#pragma once
// Schema creation shared by the SQLite stores: the tables of one component
// and its version row, made in one immediate transaction so that processes
// opening the same new file at once do not trip over each other.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/sqlite/sqlite_database.h"

namespace tarvello::sqlite {

// Runs the statements (CREATE ... IF NOT EXISTS), records version for
// component unless a version is recorded already, and throws when the
// recorded version differs.
void ensure_schema(Database& db, const std::string& component, std::int64_t version,
                   const std::vector<std::string>& ddl);

}  // namespace tarvello::sqlite
