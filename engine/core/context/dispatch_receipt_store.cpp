/*
 * Records which provider dispatches were admitted and how each one ended, in a mutex-guarded map
 * keyed by owner scope and dispatch id. persist creates an entry with a receipt and no outcome;
 * settle fills in the outcome once the rule functions accept it, and state and outcome read the
 * same entry. Neither part is overwritten once stored: repeating a call yields AlreadyPresent, a
 * differing one Conflict.
 */
#include "engine/core/context/dispatch_receipt_store.h"

#include <stdexcept>

namespace tarvello {
namespace dispatch_store_rules {

// Restricts what can be stored as an outcome, because state() passes the stored state on as it is.
// An outcome in AdmittedPending would make a settled entry look like one still waiting.
void check_settling(const ProviderDispatchOutcomeReceipt& outcome) {
  switch (outcome.state()) {
    case ProviderDispatchState::Succeeded:
    case ProviderDispatchState::Failed:
    case ProviderDispatchState::ReconciliationRequired: return;
    default: break;
  }
  throw std::invalid_argument("dispatch receipt store: an outcome in state " +
                              std::string(canonical::enum_name(outcome.state())) + " settles no dispatch");
}

std::optional<ProviderDispatchOutcomePutResult> judge_settle(const std::optional<std::string>& dispatch_receipt_id,
                                                             const std::optional<std::string>& outcome_id,
                                                             const ProviderDispatchOutcomeReceipt& outcome) {
  if (!dispatch_receipt_id) return ProviderDispatchOutcomePutResult::MissingDispatch;
  // An outcome made for another receipt under the same dispatch id is refused here, before any
  // earlier outcome is considered.
  if (*dispatch_receipt_id != outcome.dispatch_receipt_id()) return ProviderDispatchOutcomePutResult::Conflict;
  // The first outcome stands: a later one with another id is a Conflict, even if the first was
  // ReconciliationRequired.
  if (outcome_id)
    return *outcome_id == outcome.id() ? ProviderDispatchOutcomePutResult::AlreadyPresent
                                       : ProviderDispatchOutcomePutResult::Conflict;
  return std::nullopt;
}

void check_answers_for(const ProviderDispatchOutcomeReceipt& outcome, std::string_view dispatch_id) {
  if (outcome.dispatch_id() != dispatch_id)
    throw std::runtime_error("dispatch receipt store: the outcome returned for dispatch \"" + std::string(dispatch_id) +
                             "\" answers for dispatch \"" + outcome.dispatch_id() + "\"");
}

}  // namespace dispatch_store_rules

ProviderDispatchReceiptPutResult InMemoryProviderDispatchReceiptStore::persist(std::string_view owner_scope,
                                                                               const ProviderDispatchReceipt& receipt) {
  std::lock_guard<std::mutex> lock(mutex_);
  // When the key is taken, the existing entry stays as it is, including any outcome already in it.
  auto [it, inserted] = entries_.try_emplace({std::string(owner_scope), receipt.dispatch_id()}, Entry{receipt, {}});
  if (inserted) return ProviderDispatchReceiptPutResult::Stored;
  return it->second.receipt.id() == receipt.id() ? ProviderDispatchReceiptPutResult::AlreadyPresent
                                                 : ProviderDispatchReceiptPutResult::Conflict;
}

ProviderDispatchState InMemoryProviderDispatchReceiptStore::state(std::string_view owner_scope,
                                                                  std::string_view dispatch_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find({std::string(owner_scope), std::string(dispatch_id)});
  if (it == entries_.end()) return ProviderDispatchState::Missing;
  if (!it->second.outcome) return ProviderDispatchState::AdmittedPending;
  return it->second.outcome->state();
}

ProviderDispatchOutcomePutResult InMemoryProviderDispatchReceiptStore::settle(
    std::string_view owner_scope, const ProviderDispatchOutcomeReceipt& outcome) {
  dispatch_store_rules::check_settling(outcome);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find({std::string(owner_scope), outcome.dispatch_id()});
  std::optional<std::string> receipt_id, outcome_id;
  if (it != entries_.end()) {
    receipt_id = it->second.receipt.id();
    if (it->second.outcome) outcome_id = it->second.outcome->id();
  }
  // With no entry both ids are unset and judge_settle returns MissingDispatch, so the assignment
  // below is reached only with a valid iterator.
  if (auto refused = dispatch_store_rules::judge_settle(receipt_id, outcome_id, outcome)) return *refused;
  it->second.outcome = outcome;
  return ProviderDispatchOutcomePutResult::Stored;
}

std::optional<ProviderDispatchOutcomeReceipt> InMemoryProviderDispatchReceiptStore::outcome(
    std::string_view owner_scope, std::string_view dispatch_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find({std::string(owner_scope), std::string(dispatch_id)});
  // An unsettled dispatch also gives nullopt, through its empty outcome; state() tells the two
  // cases apart.
  if (it == entries_.end()) return std::nullopt;
  return it->second.outcome;
}

}  // namespace tarvello
