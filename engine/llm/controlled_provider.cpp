/*
 * Sends a model request only after the store has journaled its dispatch id as new, and settles the
 * outcome afterwards. The sending overloads all end in the scoped dispatch_prepared, which
 * compares digests, persists the receipt, calls the provider, settles what came back and only then
 * returns or rethrows. Settling needs a store that also implements ProviderDispatchOutcomeStore.
 * refuse_if_journaled reads the same journal and sends nothing.
 */
#include "engine/llm/controlled_provider.h"

#include <chrono>
#include <variant>

#include "engine/core/canonical/canonical_json.h"
#include "engine/llm/turn_assembler.h"
#include "sdk/codecs/value_codec.h"

namespace tarvello::llm {
namespace {

std::uint64_t now_unix_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Runs inside the try block of dispatch_prepared, so an exception let out here would journal an
// answered call as Failed. An empty outcome, a failure and messages that cannot be encoded give an
// empty digest instead.
std::string response_digest(const ProviderOutcome& outcome) {
  const auto* completion = outcome ? std::get_if<ovra::Completion>(outcome.get()) : nullptr;
  if (!completion) return {};
  try {
    return canonical::digest_of(json(ovra::codecs::messages_to_json(completion->messages)));
  } catch (const std::exception&) {
    return {};  // a message the value codec cannot carry: settled without a digest
  }
}

std::string state_name(ProviderDispatchState state) { return std::string(canonical::enum_name(state)); }

ProviderDispatchRefused has_an_outcome(const std::string& dispatch_id, ProviderDispatchState state) {
  return ProviderDispatchRefused("dispatch " + dispatch_id + " already has an outcome (" + state_name(state) +
                                 "); it is not sent again");
}

ProviderDispatchRefused needs_reconciliation(const std::string& dispatch_id) {
  return ProviderDispatchRefused("dispatch " + dispatch_id +
                                 " is journaled without an outcome and needs reconciliation; it is not sent again");
}

}  // namespace

ControlledProvider::ControlledProvider(std::shared_ptr<Provider> provider,
                                       std::shared_ptr<ProviderDispatchReceiptStore> receipts,
                                       std::string provider_binding_identity)
    : provider_(std::move(provider)), receipts_(std::move(receipts)), identity_(std::move(provider_binding_identity)) {
  // The members are checked, not the parameters, which the initializer list has already moved
  // from.
  if (!provider_) throw std::invalid_argument("a controlled provider needs a provider");
  if (!receipts_) throw std::invalid_argument("a controlled provider needs a dispatch receipt store");
}

ProviderOutcome ControlledProvider::dispatch(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                             ProviderRequest request) const {
  // Preparing comes first because the receipt check needs the digest of the prepared form; the
  // empty string is the owner scope.
  return dispatch_prepared(std::string(), std::move(dispatch_id), assembly, provider_->prepare(std::move(request)));
}

ProviderOutcome ControlledProvider::dispatch_prepared(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                                      PreparedProviderRequest request,
                                                      ProviderBudgetClaim claim) const {
  return dispatch_prepared(std::string(), std::move(dispatch_id), assembly, std::move(request), claim);
}

ProviderOutcome ControlledProvider::dispatch_prepared(const std::string& owner_scope, std::string dispatch_id,
                                                      const ContextAssemblyReceipt& assembly,
                                                      PreparedProviderRequest request, ProviderBudgetClaim) const {
  // The digest, and the model further down, are read while the request is still whole; the
  // provider call moves it away. A mismatch throws before persist, so the dispatch id is left
  // unused.
  const std::string digest = RuntimeTurnAssembler::normalized_request_digest(request);
  if (digest != assembly.normalized_request_digest())
    throw std::invalid_argument("dispatch " + dispatch_id + ": the request is not the one assembly receipt " +
                                assembly.id() + " was made for (request digests differ)");

  ProviderDispatchReceiptData data;
  data.dispatch_id = dispatch_id;
  data.provider_binding_identity = identity_;
  data.assembly_receipt_id = assembly.id();
  data.normalized_request_digest = digest;
  data.model = std::string(request.model());
  data.admitted_at_unix_ms = now_unix_ms();
  ProviderDispatchReceipt receipt = ProviderDispatchReceipt::create(std::move(data));

  // Journaled before the provider is called. Whether this id may go out is
  // decided from what persist answers and from the outcome: a store written
  // elsewhere may not know state().
  auto* outcomes = dynamic_cast<ProviderDispatchOutcomeStore*>(receipts_.get());
  // Only Stored lets the call go out. Any other answer ends in an exception: with a recorded
  // outcome it names that state; without one, or with a store that keeps no outcomes, it asks for
  // reconciliation.
  if (receipts_->persist(owner_scope, receipt) != ProviderDispatchReceiptPutResult::Stored) {
    std::optional<ProviderDispatchOutcomeReceipt> earlier =
        outcomes ? outcomes->outcome(owner_scope, dispatch_id) : std::nullopt;
    if (earlier) throw has_an_outcome(dispatch_id, earlier->state());
    throw needs_reconciliation(dispatch_id);
  }

  ProviderOutcome outcome;
  ProviderDispatchOutcomeReceiptData settled;
  settled.dispatch_id = dispatch_id;
  settled.dispatch_receipt_id = receipt.id();
  // Holds what the provider threw until the outcome has been settled, so that a raised call is
  // journaled as Failed rather than left open.
  std::exception_ptr failure;
  try {
    outcome = provider_->dispatch(std::move(request));
    // An empty outcome is settled as Failed but still returned as it is, so callers have to test
    // for it.
    if (!outcome) {
      settled.state = ProviderDispatchState::Failed;
      settled.error = "the provider returned no outcome";
    } else if (const auto* f = std::get_if<ovra::Failure>(outcome.get())) {
      settled.state = ProviderDispatchState::Failed;
      settled.error = f->error.safe_message.empty() ? std::string("provider call failed") : f->error.safe_message;
    } else {
      settled.state = ProviderDispatchState::Succeeded;
      settled.response_digest = response_digest(outcome);
    }
  } catch (const std::exception& e) {
    failure = std::current_exception();
    settled.state = ProviderDispatchState::Failed;
    settled.error = *e.what() ? e.what() : "the provider call raised";
  } catch (...) {
    failure = std::current_exception();
    settled.state = ProviderDispatchState::Failed;
    settled.error = "the provider call raised";
  }
  if (outcomes) {
    ProviderDispatchOutcomePutResult put =
        outcomes->settle(owner_scope, ProviderDispatchOutcomeReceipt::create(std::move(settled)));
    // A provider exception takes precedence over a settlement that was turned down; without one
    // the caller learns that the request went out though its outcome is not on record.
    // AlreadyPresent counts as settled.
    if (!failure && put != ProviderDispatchOutcomePutResult::Stored &&
        put != ProviderDispatchOutcomePutResult::AlreadyPresent)
      throw std::runtime_error("dispatch " + dispatch_id + " was sent but its outcome could not be settled (" +
                               std::string(canonical::enum_name(put)) + ")");
  }
  if (failure) std::rethrow_exception(failure);
  return outcome;
}

void ControlledProvider::refuse_if_journaled(const std::string& owner_scope, const std::string& dispatch_id) const {
  // Unavailable is the one state that decides nothing: it falls through to the outcome lookup
  // below, and the id passes when that finds none. States not listed here count as journaled
  // without an outcome.
  switch (const ProviderDispatchState state = receipts_->state(owner_scope, dispatch_id)) {
    case ProviderDispatchState::Missing: return;
    case ProviderDispatchState::Unavailable: break;
    case ProviderDispatchState::Succeeded:
    case ProviderDispatchState::Failed: throw has_an_outcome(dispatch_id, state);
    default: throw needs_reconciliation(dispatch_id);
  }
  auto* outcomes = dynamic_cast<ProviderDispatchOutcomeStore*>(receipts_.get());
  if (auto earlier = outcomes ? outcomes->outcome(owner_scope, dispatch_id) : std::nullopt)
    throw has_an_outcome(dispatch_id, earlier->state());
}

}  // namespace tarvello::llm
