#pragma once
// Where dispatch receipts and their outcome receipts are journaled.
//
// Receipts are kept per owner scope (the leading text of the two-argument
// forms; the one-argument forms use the empty scope) under their dispatch id.
// A dispatch is Missing until its receipt is persisted, AdmittedPending until
// it is settled, and then in the state of its outcome receipt. A store that
// cannot tell answers Unavailable.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/core/context/dispatch_receipts.h"

namespace tarvello {

class ProviderDispatchReceiptStore {
 public:
  virtual ~ProviderDispatchReceiptStore() = default;
  // Stored; AlreadyPresent for the same receipt; Conflict when the dispatch
  // id already holds another receipt.
  virtual ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) = 0;
  virtual ProviderDispatchReceiptPutResult persist(std::string_view owner_scope,
                                                   const ProviderDispatchReceipt& receipt) {
    return persist(receipt);
  }
  virtual ProviderDispatchState state(std::string_view dispatch_id) const { return ProviderDispatchState::Unavailable; }
  virtual ProviderDispatchState state(std::string_view owner_scope, std::string_view dispatch_id) const {
    return state(dispatch_id);
  }
};

class ProviderDispatchOutcomeStore {
 public:
  virtual ~ProviderDispatchOutcomeStore() = default;
  // MissingDispatch when no receipt of the dispatch is held; Conflict when the
  // outcome names another dispatch receipt or the dispatch is already settled
  // otherwise; AlreadyPresent for the same outcome; Stored. An outcome whose
  // state settles nothing (Unavailable, Missing, AdmittedPending) is refused
  // with std::invalid_argument.
  virtual ProviderDispatchOutcomePutResult settle(std::string_view owner_scope,
                                                  const ProviderDispatchOutcomeReceipt& outcome) = 0;
  virtual std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view owner_scope,
                                                                std::string_view dispatch_id) = 0;
};

// A journal whose receipts outlive the process.
class DurableProviderDispatchReceiptStore : public ProviderDispatchReceiptStore, public ProviderDispatchOutcomeStore {};

namespace dispatch_store_rules {

void check_settling(const ProviderDispatchOutcomeReceipt& outcome);

// The settle decision given the dispatch receipt id held (if any) and the
// outcome id held (if any); nullopt means store it.
std::optional<ProviderDispatchOutcomePutResult> judge_settle(const std::optional<std::string>& dispatch_receipt_id,
                                                             const std::optional<std::string>& outcome_id,
                                                             const ProviderDispatchOutcomeReceipt& outcome);

// An outcome handed back by a store must answer for the dispatch it was
// asked about; throws std::runtime_error otherwise.
void check_answers_for(const ProviderDispatchOutcomeReceipt& outcome, std::string_view dispatch_id);

}  // namespace dispatch_store_rules

// Receipts in this process's memory. Not durable: the engine class offers
// settle and outcome all the same.
class InMemoryProviderDispatchReceiptStore : public ProviderDispatchReceiptStore, public ProviderDispatchOutcomeStore {
 public:
  ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) override {
    return persist(std::string_view{}, receipt);
  }
  ProviderDispatchReceiptPutResult persist(std::string_view owner_scope,
                                           const ProviderDispatchReceipt& receipt) override;
  ProviderDispatchState state(std::string_view dispatch_id) const override {
    return state(std::string_view{}, dispatch_id);
  }
  ProviderDispatchState state(std::string_view owner_scope, std::string_view dispatch_id) const override;
  ProviderDispatchOutcomePutResult settle(std::string_view owner_scope,
                                          const ProviderDispatchOutcomeReceipt& outcome) override;
  std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view owner_scope,
                                                        std::string_view dispatch_id) override;

 private:
  using Key = std::pair<std::string, std::string>;
  struct Entry {
    ProviderDispatchReceipt receipt;
    std::optional<ProviderDispatchOutcomeReceipt> outcome;
  };

  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
};

}  // namespace tarvello
