#pragma once
// Managed budgets: a thread's token bank kept in its checkpoint store, so that
// spending survives crashes and is shared by every process that runs the
// thread. A run leases the bank, reserves tokens before each provider effect,
// settles the reservation with the outcome, and publishes its checkpoints under
// the lease. A newer lease fences an older one: a crashed run's unsettled
// reservations stay charged, since its provider calls may have happened.
#include <cstdint>
#include <stdexcept>
#include <string>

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

}  // namespace tarvello::graph
