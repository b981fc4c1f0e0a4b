#pragma once
// A checkpoint store over a SQL database, shared by the SQLite and PostgreSQL
// stores: one schema (docs/checkpoint-schema.md), channel values kept once per
// thread as content-addressed blobs, pending writes, and the managed-budget
// banks.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/core/graph/checkpoint_store.h"
#include "engine/sql/saved_values.h"
#include "engine/sql/statement.h"

namespace tarvello::sql {

// The columns and key of the channel-value table. Its values sit in the rows
// of a table apart from the key's index, so finding a key (an existence
// check, an insert next to a large value) reads keys only.
inline constexpr const char* kBlobColumns =
    "(thread_id TEXT NOT NULL, channel TEXT NOT NULL, digest TEXT NOT NULL, value TEXT NOT NULL, "
    "PRIMARY KEY (thread_id, digest))";

// What differs between the databases: the auto-numbered key, how concurrent
// schema creation and writers of one thread are serialised, and the schema's
// history.
struct Dialect {
  std::string serial_key;      // column definition of an auto-numbered primary key
  std::string schema_lock;     // statement run first in the schema transaction, or empty
  bool text_keeps_nul = true;  // false where a bound text ends at its first NUL (libpq)
  // Statement taking the thread id as $1 that a transaction runs first to
  // hold that thread's saves and deletes off until it ends; empty where a
  // writing transaction already excludes every other writer (SQLite).
  std::string thread_lock;
  // The steps from each earlier schema version to the next, oldest first
  // (statements run in the schema transaction): this build writes and reads
  // version 1 + upgrades.size().
  std::vector<std::vector<std::string>> upgrades;
  // Where each statement batch is a round trip: a save whose large values are
  // known to be held already goes as one batch, its row guarded by a check
  // that they still are, rather than asking first.
  bool guarded_saves = false;
};

class SqlCheckpointStore : public graph::CheckpointStore, public graph::ManagedBudgetBank {
 public:
  using Checkpoint = graph::Checkpoint;
  using PendingWrite = graph::PendingWrite;

  void save(const Checkpoint& checkpoint) override;
  bool save_if_latest(const Checkpoint& checkpoint, const std::string& latest_id) override;
  bool waits_outside_process() const noexcept override { return true; }
  // Held in the database (ThreadLock) when it keeps holds; the process's
  // holds of the store are keyed by the database it names.
  bool keeps_thread_holds() const noexcept override { return db_->keeps_holds(); }
  std::unique_ptr<graph::ThreadLease> try_hold_thread(const std::string& thread_id) override;
  std::string thread_scope() const override;
  std::optional<Checkpoint> load_latest(const std::string& thread_id) override;
  std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override;
  // Newest first; a limit of zero or below gives nothing.
  std::vector<Checkpoint> list(const std::string& thread_id, std::int32_t limit) override;
  // Checkpoints, blobs and pending writes of the thread; its budget bank stays,
  // so a deleted history never lifts a spending obligation. Meets the holds
  // of the thread as an update does: it waits for a run of the thread to end.
  void delete_thread(const std::string& thread_id) override;
  void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                  const PendingWrite& write) override;
  std::vector<PendingWrite> get_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override;
  void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override;

  bool requires_managed_budget(const std::string& thread_id) override;
  graph::ManagedBudgetBank* budget_bank() noexcept override { return this; }
  Lease acquire_managed_budget_lease(const graph::ManagedBudgetLeaseScope& scope, const std::string& run_id,
                                     const std::string& owner_scope) override;
  graph::ManagedBudgetEffectReceipt begin_managed_budget_effect(const Lease& lease, const std::string& effect_key,
                                                                std::uint64_t tokens,
                                                                const std::string& provider) override;
  void settle_managed_budget_effect(const Lease& lease, const graph::ManagedBudgetEffectReceipt& receipt,
                                    ProviderOutcome outcome, const AuthoritySnapshot& authority) override;
  void publish_managed_budget_checkpoint(const Lease& lease, const Checkpoint& checkpoint) override;
  void release_managed_budget_lease(const Lease& lease) override;
  void publish_managed_budget_fork(const Checkpoint& source, const Checkpoint& fork) override;

  // Distinct channel-value blobs held, over all threads.
  std::size_t blob_count();

  // The figures of a thread's bank, for inspection; nullopt when it has none.
  struct BankFigures {
    std::uint64_t token_budget = 0;
    std::uint64_t charged = 0;
    std::uint64_t reserved = 0;
    std::string lease_id;
  };
  std::optional<BankFigures> managed_budget_bank(const std::string& thread_id);

 protected:
  // Creates the schema (or checks the one found) before returning.
  SqlCheckpointStore(std::unique_ptr<Database> database, const Dialect& dialect);
  Database& database() { return *db_; }

 private:
  std::vector<Checkpoint> load_rows(std::vector<Row> rows, const std::string& thread_id_hint);
  // The parsed values of `wanted` (thread -> digests, from which those held
  // parsed are taken); `channel_of` names the channel of a digest.
  std::unordered_map<std::string, std::shared_ptr<const json>> channel_values(
      std::map<std::string, std::set<std::string>>& wanted,
      const std::unordered_map<std::string, std::string>& channel_of);
  // One checkpoint made ready to store: its channel values' digests and, of
  // those not known to be large, their column text.
  struct Blob {
    std::string channel;
    std::string digest;
    std::shared_ptr<const std::string> known_text;  // of a known small value
    std::string text;                               // of a value not known
    bool made = false;                              // false: known, large, text not made
    const json* value = nullptr;
  };
  // The large values a hold of a thread has seen stored, by digest. Only a
  // holder of the thread deletes its values, so they stay stored as long as
  // the hold lasts: a save through it neither asks for them nor has its row
  // guarded by them.
  using StoredValues = std::set<std::string>;
  struct PreparedSave {
    std::string thread_id;
    std::vector<Blob> blobs;
    Statement row;
    StoredValues* stored = nullptr;  // of the hold the save goes through
  };
  PreparedSave prepare_save(const Checkpoint& checkpoint);
  // The writes, on `db`: the store's database, or where a hold of the
  // thread is held (ThreadLock::writer, with what it has seen stored).
  void save_to(Database& db, const Checkpoint& checkpoint, StoredValues* stored = nullptr);
  bool save_if_latest_to(Database& db, const Checkpoint& checkpoint, const std::string& latest_id,
                         StoredValues* stored = nullptr);
  void put_writes_to(Database& db, const std::string& thread_id, const std::string& parent_checkpoint_id,
                     const PendingWrite& write);
  void delete_rows(Database& db, const std::string& thread_id);
  friend class SqlThreadLease;
  // Stores a prepared checkpoint in one transaction, which first takes the
  // thread's lock and then asks which of the known large values the database
  // still holds: a delete_thread of the same thread lands wholly before the
  // save (whose values are then all written) or after it. `reads` run after
  // the lock; `accept` (when given) sees their rows and may decline, and
  // nothing is written; `also` runs after the checkpoint. Returns whether
  // it was written.
  bool write_checkpoint(Database& db, PreparedSave& save, const std::vector<Statement>& reads,
                        const std::function<bool(const std::vector<std::vector<Row>>&)>& accept,
                        std::vector<Statement> also = {});
  Statement thread_lock(const std::string& thread_id) const;
  bool write_guarded(Database& db, PreparedSave& save, const std::vector<std::string>& asked);
  // True for a key this database cannot even be asked about (it would be
  // cut at a NUL and name another key): nothing can be stored under it.
  bool unaskable(const std::string& key) const noexcept;
  // After a failed save: the refusal of an id saved under another thread,
  // else the failure itself.
  [[noreturn]] void rethrow_save_failure(const Checkpoint& checkpoint);
  void create_schema(const Dialect& dialect);
  std::optional<std::int64_t> stored_schema_version();

  std::unique_ptr<Database> db_;
  bool text_keeps_nul_ = true;
  std::string thread_lock_;
  bool guarded_saves_ = false;
  std::int64_t schema_version_ = 1;

  // The values this store saved or loaded, so that an unchanged channel is
  // neither written out, hashed nor parsed again.
  SavedValues saved_;
};

}  // namespace tarvello::sql
