#pragma once
// Where the engine persists each thread's checkpoints and pending writes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/core/graph/checkpoint.h"
#include "engine/core/graph/managed_budget.h"
#include "engine/core/graph/pending_write.h"

namespace tarvello::graph {

// What every store keeps whole (docs/checkpoint-schema.md, "What a store
// keeps"). A store refuses, before it writes anything, what one of the stores
// could not keep exactly: a NUL in a text kept in a column of its own
// (PostgreSQL ends text there), a key longer than kMaxCheckpointKeyBytes (a
// PostgreSQL index entry must fit a page), a phase that is no CheckpointPhase.
// Each throws std::invalid_argument naming the field.
inline constexpr std::size_t kMaxCheckpointKeyBytes = 1024;
// A key: an id or a thread id.
void check_checkpoint_key(const char* field, const std::string& value);
// Any other text with a column of its own.
void check_checkpoint_text(const char* field, const std::string& value);
// Every field of a checkpoint (channel names included; values may hold anything).
void check_checkpoint(const Checkpoint& checkpoint);
void check_pending_write(const std::string& thread_id, const std::string& parent_checkpoint_id,
                         const PendingWrite& write);
// What every store refuses to hand back: a checkpoint whose phase is no
// CheckpointPhase (std::runtime_error, as a stored record that cannot be read).
void check_loaded_checkpoint(const Checkpoint& checkpoint);
// True when the text holds a NUL.
bool has_nul(const std::string& text) noexcept;

// A store's hold of one thread for one holder (a run, an update, a fork, a
// delete), kept in the store itself: while it lives, no other holder of the
// same database holds the thread, whatever process or store object it works
// through, and a holder that dies (its process, its database session) lets
// go of it at once. The holder's writes of the thread go through the hold and
// are made where the hold is held (in its database session, in its process),
// so a write can never land once the hold is lost. Destroying it releases the
// hold. Made by CheckpointStore::try_hold_thread.
class ThreadLease {
 public:
  ThreadLease() = default;
  ThreadLease(const ThreadLease&) = delete;
  ThreadLease& operator=(const ThreadLease&) = delete;
  virtual ~ThreadLease() = default;

  // The store's operations of the same names, for the held thread.
  virtual void save(const Checkpoint& checkpoint) = 0;
  virtual bool save_if_latest(const Checkpoint& checkpoint, const std::string& latest_id) = 0;
  virtual void put_writes(const std::string& parent_checkpoint_id, const PendingWrite& write) = 0;
  virtual void delete_thread() = 0;
  // From any thread: the write under way through the hold, if any, is
  // stopped (its statement cancelled, its transaction rolled back unless it
  // committed already) and throws once that is settled. Returns at once and
  // never throws; later writes are not affected.
  virtual void interrupt() noexcept = 0;
};

// The base class is concrete but stores nothing: each operation of the base
// fails, so a store that lacks one says so instead of losing data. The
// asynchronous forms forward to the synchronous ones, so a store that
// overrides only those (a Python store) is never bypassed.
class CheckpointStore {
 public:
  CheckpointStore() = default;
  CheckpointStore(const CheckpointStore&) = delete;
  CheckpointStore& operator=(const CheckpointStore&) = delete;
  virtual ~CheckpointStore() = default;

  virtual void save(const Checkpoint& checkpoint);
  // The same, for a checkpoint the caller no longer needs: a store that keeps
  // checkpoints in memory takes it over instead of copying it.
  virtual void save_owned(Checkpoint&& checkpoint) { save(checkpoint); }
  virtual std::optional<Checkpoint> load_latest(const std::string& thread_id);
  virtual std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id);
  // Newest first; a limit of zero or below gives nothing.
  virtual std::vector<Checkpoint> list(const std::string& thread_id, std::int32_t limit);
  virtual void delete_thread(const std::string& thread_id);

  virtual asio::awaitable<void> save_async(const Checkpoint& checkpoint);
  virtual asio::awaitable<std::optional<Checkpoint>> load_latest_async(const std::string& thread_id);
  virtual asio::awaitable<std::optional<Checkpoint>> load_by_id_async(const std::string& checkpoint_id);
  virtual asio::awaitable<std::vector<Checkpoint>> list_async(const std::string& thread_id, std::int32_t limit);
  virtual asio::awaitable<void> delete_thread_async(const std::string& thread_id);

  virtual void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                          const PendingWrite& write);
  virtual std::vector<PendingWrite> get_writes(const std::string& thread_id, const std::string& parent_checkpoint_id);
  virtual void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id);

  virtual asio::awaitable<void> put_writes_async(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                                 const PendingWrite& write);
  virtual asio::awaitable<std::vector<PendingWrite>> get_writes_async(const std::string& thread_id,
                                                                      const std::string& parent_checkpoint_id);
  virtual asio::awaitable<void> clear_writes_async(const std::string& thread_id,
                                                   const std::string& parent_checkpoint_id);

  // Whether the thread carries persisted managed-budget obligations. The base
  // has no such support and fails explicitly.
  virtual bool requires_managed_budget(const std::string& thread_id);
  virtual asio::awaitable<bool> requires_managed_budget_async(std::string thread_id);

  // The store's budget banks (managed_budget.h), or null for a store that
  // keeps none (the base, the in-memory store, a Python store): callers ask
  // here first and never bank budgets in a store without them.
  virtual ManagedBudgetBank* budget_bank() noexcept { return nullptr; }

  // Saves the checkpoint only while the latest checkpoint of its thread is
  // `latest_id`, and says whether it did: this is how a resume claims the
  // pause it answers. The engine's stores check and save in one step (under
  // their lock, or in one database transaction), so of two callers expecting
  // the same latest checkpoint exactly one saves. The base reads the latest
  // checkpoint and then saves, two calls that serialise nothing (a Python
  // store gets this).
  virtual bool save_if_latest(const Checkpoint& checkpoint, const std::string& latest_id);

  // Whether the store's calls wait on something outside the process (a
  // database file's lock, a database server). Every such wait ends by itself
  // once wait_interrupted() says so (Ctrl-C, an abandoned call), its
  // statement rolled back unless it committed, so a responsive thread may
  // call the store in place; an embedding gives up its own lock first (the
  // interpreter's). The base and in-memory stores answer at once.
  virtual bool waits_outside_process() const noexcept { return false; }

  // Holds kept in the store itself (ThreadLease). A store that keeps none
  // (the base, the in-memory store, a Python store) answers false: its
  // threads are held by the process's holds alone.
  virtual bool keeps_thread_holds() const noexcept { return false; }
  // The hold of the thread, when no other holder has it; null when one does.
  // Never waits. The base throws std::logic_error (it keeps no holds).
  virtual std::unique_ptr<ThreadLease> try_hold_thread(const std::string& thread_id);
  // Names the place the store's threads live, for the process's own holds:
  // two store objects on one database name the same place. The base: this
  // store object.
  virtual std::string thread_scope() const;
};

// Holds the thread as every entry of the engine holds it (waiting, at most
// 30 s, for its holder in this process or, for a store that keeps holds,
// anywhere; Ctrl-C heeded), for the length of fn, which gets the store's own
// hold of it (null for a store that keeps none). For an operation of a store
// that must meet the holds (delete_thread). Refused at once, having done
// nothing, when made from inside a node of a run of the thread.
void with_thread_held(CheckpointStore& store, const std::string& thread_id, const char* operation,
                      const std::function<void(ThreadLease*)>& fn);

}  // namespace tarvello::graph
