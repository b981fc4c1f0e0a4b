#pragma once
// Provider dispatch under receipts. The dispatch receipt is persisted before
// the provider is called, so a crash between the two leaves a journaled
// dispatch without outcome, which is never sent again on its own: it needs
// reconciliation. A dispatch id that already has an outcome is never sent
// again either, so retrying a call cannot bill it twice. The outcome receipt
// is settled once the provider answered.
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/core/base/final_error.h"
#include "engine/core/context/context_receipts.h"
#include "engine/core/context/dispatch_receipt_store.h"
#include "engine/core/base/provider_outcome.h"
#include "engine/llm/prepared_request.h"
#include "engine/llm/provider.h"
#include "engine/llm/provider_request.h"

namespace tarvello::llm {

// What a dispatch may spend; the default claims nothing beyond the request's
// own output cap.
struct ProviderBudgetClaim {};

// A dispatch id the journal already holds: it is not sent (again). Final: a
// retry would either be refused the same way or, under a new dispatch id,
// send the very request the journal says may already have gone out.
class ProviderDispatchRefused : public FinalError {
 public:
  using FinalError::FinalError;
};

class ControlledProvider {
 public:
  // Throws std::invalid_argument for an empty provider or store.
  ControlledProvider(std::shared_ptr<Provider> provider, std::shared_ptr<ProviderDispatchReceiptStore> receipts,
                     std::string provider_binding_identity);

  // Receipts are journaled under owner_scope (the empty scope for the
  // overloads without one). The prepared request must be the one the
  // assembly receipt was made for (its digest); it is refused with
  // std::invalid_argument otherwise.
  ProviderOutcome dispatch(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                           ProviderRequest request) const;
  ProviderOutcome dispatch_prepared(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                    PreparedProviderRequest request, ProviderBudgetClaim claim = {}) const;
  ProviderOutcome dispatch_prepared(const std::string& owner_scope, std::string dispatch_id,
                                    const ContextAssemblyReceipt& assembly, PreparedProviderRequest request,
                                    ProviderBudgetClaim claim = {}) const;

  // Refuses, as dispatch_prepared refuses a journaled id, when the journal
  // holds dispatch_id under owner_scope: for a call an earlier release
  // journaled under another id than it has now. Asks the store's state, and
  // its outcome when the store knows no state (a store written in Python).
  void refuse_if_journaled(const std::string& owner_scope, const std::string& dispatch_id) const;

 private:
  std::shared_ptr<Provider> provider_;
  std::shared_ptr<ProviderDispatchReceiptStore> receipts_;
  std::string identity_;
};

}  // namespace tarvello::llm
