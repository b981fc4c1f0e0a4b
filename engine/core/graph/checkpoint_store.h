#pragma once
// Where the engine persists each thread's checkpoints and pending writes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/core/graph/checkpoint.h"
#include "engine/core/graph/managed_budget.h"
#include "engine/core/graph/pending_write.h"
#include "engine/core/provider_outcome.h"
#include "engine/core/usage/usage_accumulator.h"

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
// True when the text holds a NUL.
bool has_nul(const std::string& text) noexcept;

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

  // Managed budgets (see managed_budget.h). Callers ask
  // supports_managed_budget() first: a store without support (the base, a
  // Python store) is never asked, and its operations fail explicitly.
  using Lease = std::shared_ptr<OwnedManagedBudgetLease>;
  using AuthoritySnapshot = UsageAccumulator::AuthoritySnapshot;
  virtual Lease acquire_managed_budget_lease(const ManagedBudgetLeaseScope& scope, const std::string& run_id,
                                             const std::string& owner_scope);
  virtual asio::awaitable<Lease> acquire_managed_budget_lease_async(ManagedBudgetLeaseScope scope, std::string run_id,
                                                                    std::string owner_scope);
  // Reserves tokens for one provider effect; ManagedBudgetDenied when the
  // ceiling would be passed or the effect key was already begun.
  virtual ManagedBudgetEffectReceipt begin_managed_budget_effect(const Lease& lease, const std::string& effect_key,
                                                                 std::uint64_t tokens, const std::string& provider);
  virtual asio::awaitable<ManagedBudgetEffectReceipt> begin_managed_budget_effect_async(Lease lease,
                                                                                        std::string effect_key,
                                                                                        std::uint64_t tokens,
                                                                                        std::string provider);
  // Replaces the reservation by what the outcome's usage charges; an outcome
  // whose usage cannot be charged keeps the whole reservation charged.
  virtual void settle_managed_budget_effect(const Lease& lease, const ManagedBudgetEffectReceipt& receipt,
                                            ProviderOutcome outcome, const AuthoritySnapshot& authority);
  virtual asio::awaitable<void> settle_managed_budget_effect_async(Lease lease, ManagedBudgetEffectReceipt receipt,
                                                                   ProviderOutcome outcome,
                                                                   AuthoritySnapshot authority);
  // Saves the checkpoint only while the lease holds the bank.
  virtual void publish_managed_budget_checkpoint(const Lease& lease, const Checkpoint& checkpoint);
  virtual asio::awaitable<void> publish_managed_budget_checkpoint_async(Lease lease, Checkpoint checkpoint);
  // Unsettled reservations stay charged; releasing a fenced lease does nothing.
  virtual void release_managed_budget_lease(const Lease& lease);
  virtual asio::awaitable<void> release_managed_budget_lease_async(Lease lease);
  // The capability query.
  virtual bool supports_managed_budget() const { return false; }
  // Saves the fork's first checkpoint; the fork inherits the source thread's
  // bank, its open reservations counted as charged.
  virtual void publish_managed_budget_fork(const Checkpoint& source, const Checkpoint& fork);
  virtual asio::awaitable<void> publish_managed_budget_fork_async(Checkpoint source, Checkpoint fork);
};

}  // namespace tarvello::graph
