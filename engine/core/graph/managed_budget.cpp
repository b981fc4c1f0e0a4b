/*
 * Gives each synchronous bank operation an awaitable form that simply calls it inside the
 * coroutine, without switching executor. The call therefore runs, and may block, on the thread
 * that runs the coroutine, and an exception such as ManagedBudgetDenied reaches whoever awaits it.
 * A run acquires its lease first, begins and settles effects and publishes checkpoints under it,
 * and releases it last.
 */
#include "engine/core/graph/managed_budget.h"

#include <utility>

namespace tarvello::graph {

// The arguments are taken by value because the body starts only once the awaitable is awaited or
// spawned; they live in the coroutine frame, where references to a caller's temporaries could
// dangle by then.
asio::awaitable<ManagedBudgetBank::Lease> ManagedBudgetBank::acquire_managed_budget_lease_async(
    ManagedBudgetLeaseScope scope, std::string run_id, std::string owner_scope) {
  co_return acquire_managed_budget_lease(scope, run_id, owner_scope);
}

asio::awaitable<ManagedBudgetEffectReceipt> ManagedBudgetBank::begin_managed_budget_effect_async(Lease lease,
                                                                                                 std::string effect_key,
                                                                                                 std::uint64_t tokens,
                                                                                                 std::string provider) {
  co_return begin_managed_budget_effect(lease, effect_key, tokens, provider);
}

asio::awaitable<void> ManagedBudgetBank::settle_managed_budget_effect_async(Lease lease,
                                                                            ManagedBudgetEffectReceipt receipt,
                                                                            ProviderOutcome outcome,
                                                                            AuthoritySnapshot authority) {
  // The outcome can be moved, as the frame's copy is not used again.
  settle_managed_budget_effect(lease, receipt, std::move(outcome), authority);
  co_return;
}

asio::awaitable<void> ManagedBudgetBank::publish_managed_budget_checkpoint_async(Lease lease, Checkpoint checkpoint) {
  publish_managed_budget_checkpoint(lease, checkpoint);
  co_return;
}

asio::awaitable<void> ManagedBudgetBank::release_managed_budget_lease_async(Lease lease) {
  release_managed_budget_lease(lease);
  co_return;
}

asio::awaitable<void> ManagedBudgetBank::publish_managed_budget_fork_async(Checkpoint source, Checkpoint fork) {
  publish_managed_budget_fork(source, fork);
  co_return;
}

}  // namespace tarvello::graph
