#pragma once
// A context store in one SQLite file, shared by every process that opens it
// (docs/context-stores.md). With a native archive, history records are
// stored in their archived form: the file holds references, the archive the
// messages, and records read back only with that archive.
#include <memory>
#include <string>

#include "engine/core/context/context_store.h"
#include "engine/sqlite/sqlite_database.h"

namespace ovra {
class NativeArchive;
}

namespace tarvello::sqlite {

class SQLiteContextStore : public DurableContextStore {
 public:
  // Opens (creating if missing) the file and makes the schema; throws when
  // either fails. An empty archive handle stores records inline.
  SQLiteContextStore(std::string database_path, std::shared_ptr<ovra::NativeArchive> archive,
                     const sqlite::Options& options = {});

  ContextStoreAppendResult append_history(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
                                          const std::optional<std::string>& expected_head) override;
  ContextStoreHead history_head(const ContextStoreFeed& feed) override;
  std::optional<RuntimeHistoryRecord> history_record_by_message_id(const ContextStoreFeed& feed,
                                                                   std::string_view message_id) override;
  ContextHistoryRange snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                       std::uint64_t through_sequence) override;
  std::string hydrate_history(const ContextHistoryRange& range) override;
  std::vector<RuntimeHistoryRecord> hydrate_records(const ContextHistoryRange& range) override;
  ContextArtifactPutResult put_artifact(std::string_view owner_id, const ContextArtifact& artifact) override;
  std::optional<ContextArtifact> get_artifact(std::string_view owner_id, std::string_view artifact_id) override;

 private:
  std::string stored_form(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record) const;
  // The records of the window from..through, each read back and checked
  // against its row; refused (std::runtime_error) when a row no longer reads,
  // no longer matches, or is missing.
  std::vector<RuntimeHistoryRecord> read_window(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                                std::uint64_t through_sequence);

  std::shared_ptr<ovra::NativeArchive> archive_;
  sqlite::Database db_;
};

}  // namespace tarvello::sqlite
