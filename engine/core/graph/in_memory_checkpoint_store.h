#pragma once
// The engine's own checkpoint store, in process memory.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/graph/checkpoint_store.h"
#include "sdk/core/fork.h"

namespace tarvello::graph {

// Everything in process memory, guarded by one lock. Checkpoints are kept as
// compact records (binary ids, interned node names, channel values as the
// changes since the thread's previous checkpoint, small ones written into the
// record itself, detail/checkpoint_codec.h) and made whole on reading.
class InMemoryCheckpointStore : public CheckpointStore {
 public:
  InMemoryCheckpointStore();
  ~InMemoryCheckpointStore() override;

  void save(const Checkpoint& checkpoint) override;
  void save_owned(Checkpoint&& checkpoint) override;
  bool save_if_latest(const Checkpoint& checkpoint, const std::string& latest_id) override;
  std::optional<Checkpoint> load_latest(const std::string& thread_id) override;
  std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override;
  std::vector<Checkpoint> list(const std::string& thread_id, std::int32_t limit) override;
  // Waits for a run of the thread to end first (with_thread_held).
  void delete_thread(const std::string& thread_id) override;
  void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                  const PendingWrite& write) override;
  std::vector<PendingWrite> get_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override;
  void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override;
  bool requires_managed_budget(const std::string& thread_id) override { return false; }

  struct Records;  // the compact form, defined beside the store's code

 private:
  void save_locked(Checkpoint&& checkpoint);
  void delete_records(const std::string& thread_id);

  // Held across every fork: a forked child, which goes on using the store,
  // finds its copy whole and the lock free.
  ovra::fork::Mutex mutex_{"in-memory checkpoint store"};
  std::unique_ptr<Records> records_;
  std::map<std::pair<std::string, std::string>, std::vector<PendingWrite>> writes_;
};

}  // namespace tarvello::graph
