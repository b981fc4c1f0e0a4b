#pragma once
// Managed budgets: a thread's token bank kept in its checkpoint store, so that
// spending survives crashes and is shared by every process that runs the
// thread. A run leases the bank, reserves tokens before each provider effect,
// settles the reservation with the outcome, and publishes its checkpoints under
// the lease. A newer lease fences an older one: a crashed run's unsettled
// reservations stay charged, since its provider calls may have happened.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <asio/awaitable.hpp>

#include "engine/core/graph/checkpoint.h"
#include "engine/core/base/provider_outcome.h"
#include "engine/core/base/usage_accumulator.h"

namespace tarvello::graph {

// What a run asks for when it leases a thread's bank.
struct ManagedBudgetLeaseScope {
  std::string thread_id;
  // The ceiling of charged plus reserved tokens; it replaces the bank's ceiling.
  std::uint64_t token_budget = 0;
};

// A lease the store handed out; operations under a fenced lease fail.
struct OwnedManagedBudgetLease {
  std::string lease_id;
  std::string thread_id;
  std::string run_id;
  std::string owner_scope;
  std::uint64_t token_budget = 0;
};

// The reservation made for one provider effect, settled once.
struct ManagedBudgetEffectReceipt {
  std::string lease_id;
  std::string effect_key;
  std::uint64_t reserved = 0;
};

// The bank refused: the ceiling would be passed, the effect was already begun,
// or the lease was fenced or released.
class ManagedBudgetDenied : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A store that keeps budget banks: the durable stores implement it beside
// CheckpointStore, which hands it out (CheckpointStore::budget_bank()). A
// store without banks (the in-memory store, a Python store) has none, so no
// run can ask it for one. The asynchronous forms forward to the synchronous
// ones.
class ManagedBudgetBank {
 public:
  using Lease = std::shared_ptr<OwnedManagedBudgetLease>;
  using AuthoritySnapshot = UsageAccumulator::AuthoritySnapshot;

  ManagedBudgetBank() = default;
  ManagedBudgetBank(const ManagedBudgetBank&) = delete;
  ManagedBudgetBank& operator=(const ManagedBudgetBank&) = delete;
  virtual ~ManagedBudgetBank() = default;

  virtual Lease acquire_managed_budget_lease(const ManagedBudgetLeaseScope& scope, const std::string& run_id,
                                             const std::string& owner_scope) = 0;
  virtual asio::awaitable<Lease> acquire_managed_budget_lease_async(ManagedBudgetLeaseScope scope, std::string run_id,
                                                                    std::string owner_scope);
  // Reserves tokens for one provider effect; ManagedBudgetDenied when the
  // ceiling would be passed or the effect key was already begun.
  virtual ManagedBudgetEffectReceipt begin_managed_budget_effect(const Lease& lease, const std::string& effect_key,
                                                                 std::uint64_t tokens, const std::string& provider) = 0;
  virtual asio::awaitable<ManagedBudgetEffectReceipt> begin_managed_budget_effect_async(Lease lease,
                                                                                        std::string effect_key,
                                                                                        std::uint64_t tokens,
                                                                                        std::string provider);
  // Replaces the reservation by what the outcome's usage charges; an outcome
  // whose usage cannot be charged keeps the whole reservation charged.
  virtual void settle_managed_budget_effect(const Lease& lease, const ManagedBudgetEffectReceipt& receipt,
                                            ProviderOutcome outcome, const AuthoritySnapshot& authority) = 0;
  virtual asio::awaitable<void> settle_managed_budget_effect_async(Lease lease, ManagedBudgetEffectReceipt receipt,
                                                                   ProviderOutcome outcome,
                                                                   AuthoritySnapshot authority);
  // Saves the checkpoint only while the lease holds the bank.
  virtual void publish_managed_budget_checkpoint(const Lease& lease, const Checkpoint& checkpoint) = 0;
  virtual asio::awaitable<void> publish_managed_budget_checkpoint_async(Lease lease, Checkpoint checkpoint);
  // Unsettled reservations stay charged; releasing a fenced lease does nothing.
  virtual void release_managed_budget_lease(const Lease& lease) = 0;
  virtual asio::awaitable<void> release_managed_budget_lease_async(Lease lease);
  // Saves the fork's first checkpoint; the fork inherits the source thread's
  // bank, its open reservations counted as charged.
  virtual void publish_managed_budget_fork(const Checkpoint& source, const Checkpoint& fork) = 0;
  virtual asio::awaitable<void> publish_managed_budget_fork_async(Checkpoint source, Checkpoint fork);
};

}  // namespace tarvello::graph
