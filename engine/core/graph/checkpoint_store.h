#pragma once
// Where the engine persists each thread's checkpoints and pending writes.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/core/graph/checkpoint.h"
#include "engine/core/graph/pending_write.h"

namespace tarvello::graph {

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
  virtual std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                               const std::string& parent_checkpoint_id);
  virtual void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id);

  virtual asio::awaitable<void> put_writes_async(const std::string& thread_id,
                                                 const std::string& parent_checkpoint_id,
                                                 const PendingWrite& write);
  virtual asio::awaitable<std::vector<PendingWrite>> get_writes_async(const std::string& thread_id,
                                                                      const std::string& parent_checkpoint_id);
  virtual asio::awaitable<void> clear_writes_async(const std::string& thread_id,
                                                   const std::string& parent_checkpoint_id);

  // Whether the thread carries persisted managed-budget obligations. The base
  // has no such support and fails explicitly.
  virtual bool requires_managed_budget(const std::string& thread_id);
  virtual asio::awaitable<bool> requires_managed_budget_async(std::string thread_id);
};

// Everything in process memory, guarded by one lock.
class InMemoryCheckpointStore : public CheckpointStore {
 public:
  void save(const Checkpoint& checkpoint) override;
  void save_owned(Checkpoint&& checkpoint) override;
  std::optional<Checkpoint> load_latest(const std::string& thread_id) override;
  std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override;
  std::vector<Checkpoint> list(const std::string& thread_id, std::int32_t limit) override;
  void delete_thread(const std::string& thread_id) override;
  void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                  const PendingWrite& write) override;
  std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                       const std::string& parent_checkpoint_id) override;
  void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override;
  bool requires_managed_budget(const std::string& thread_id) override { return false; }

 private:
  std::mutex mutex_;
  // Per thread, checkpoints in save order (oldest first).
  std::unordered_map<std::string, std::vector<std::shared_ptr<const Checkpoint>>> threads_;
  std::unordered_map<std::string, std::shared_ptr<const Checkpoint>> by_id_;
  std::map<std::pair<std::string, std::string>, std::vector<PendingWrite>> writes_;
};

}  // namespace tarvello::graph
