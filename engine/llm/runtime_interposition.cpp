/*
 * Runs one provider call under the active context epoch. invoke copies the activation and hook
 * runtime under the mutex, derives the dispatch id, fires the hook before the request, assembles
 * the prompt, dispatches it through ControlledProvider and fires the hook after the response. The
 * lock is released before any of that work, so activate, clear and set_hook_runtime do not wait
 * for a call in flight, and that call keeps the epoch and hooks it began with. The dispatch id is
 * a digest of the owner, the epoch and the call's identity, which ties a repeated call to its
 * earlier receipt.
 */
#include "engine/llm/runtime_interposition.h"

#include <stdexcept>
#include <variant>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/graph/checkpoint.h"
#include "engine/llm/controlled_provider.h"
#include "engine/llm/turn_assembler.h"

namespace tarvello::llm {
namespace {

// A call that is neither a Send's task nor inside a nested run has the
// members it always had, so the dispatch ids of stored receipts keep matching.
// A Send's task is named by its key; by_position, as earlier releases named
// it, by its place in the step.
json identity_json(const ProviderCallIdentity& identity, bool by_position) {
  // These members feed the digest in dispatch_id_for, so adding, renaming or dropping one changes
  // the ids of calls already journaled. With send_key "a" and send_position 2, the current form
  // writes the key and the by_position form writes 2; with an empty key both write 2.
  json out{{"run_id", identity.run_id},
           {"thread_id", identity.thread_id},
           {"node", identity.node_name},
           {"step", identity.step},
           {"attempt", identity.attempt}};
  if (!by_position && !identity.send_key.empty())
    out["send_key"] = identity.send_key;
  else if (identity.send_position >= 0)
    out["send_position"] = identity.send_position;
  const std::string& nested =
      by_position && !identity.nested_in_by_position.empty() ? identity.nested_in_by_position : identity.nested_in;
  if (!nested.empty()) out["nested_in"] = nested;
  return out;
}

const char* outcome_kind(const ProviderOutcome& outcome) {
  // An empty outcome must be caught first, since the next line dereferences it.
  if (!outcome) return "none";
  return std::holds_alternative<ovra::Failure>(*outcome) ? "failure" : "completion";
}

}  // namespace

RuntimeInterpositionController::RuntimeInterpositionController(
    std::shared_ptr<Provider> provider, std::shared_ptr<ContextStore> context_store,
    std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store, std::string provider_binding_identity,
    std::uint64_t max_input_tokens, std::vector<std::string> static_required_skill_artifact_ids)
    : RuntimeInterpositionController(std::move(provider), std::move(context_store), std::move(dispatch_store),
                                     std::move(provider_binding_identity), max_input_tokens,
                                     RuntimeContextRequirements{{}, std::move(static_required_skill_artifact_ids)}) {}

RuntimeInterpositionController::RuntimeInterpositionController(
    std::shared_ptr<Provider> provider, std::shared_ptr<ContextStore> context_store,
    std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store, std::string provider_binding_identity,
    std::uint64_t max_input_tokens, RuntimeContextRequirements requirements, InterpositionRules rules)
    : provider_(std::move(provider)),
      context_store_(std::move(context_store)),
      dispatch_store_(std::move(dispatch_store)),
      identity_(std::move(provider_binding_identity)),
      max_input_tokens_(max_input_tokens),
      requirements_(std::move(requirements)),
      rules_(std::move(rules)),
      hooks_(rules_.mandatory_hooks) {
  // The stores and the provider are dereferenced or passed on by invoke without another check, so
  // a null one has to be stopped here. hooks_ is initialised from rules_, which is declared before
  // it, because the rules parameter has been moved from by then.
  if (!provider_) throw std::invalid_argument("a runtime interposition controller needs a provider");
  if (!context_store_) throw std::invalid_argument("a runtime interposition controller needs a context store");
  if (!dispatch_store_) throw std::invalid_argument("a runtime interposition controller needs a dispatch store");
}

void RuntimeInterpositionController::activate(std::string owner_id, ContextEpoch epoch) {
  // Checked before anything is replaced, so a refused epoch leaves the previous activation in
  // force.
  if (rules_.required_guarantee && epoch.guarantee_profile() != *rules_.required_guarantee) {
    const std::string required(canonical::enum_name(*rules_.required_guarantee));
    throw std::invalid_argument("this runtime interposition controller activates only epochs made under the " +
                                required + " profile (it belongs to a " + required + " runtime profile); epoch " +
                                epoch.id() + " is " + std::string(canonical::enum_name(epoch.guarantee_profile())));
  }
  // The activation is built outside the lock and never modified afterwards. Replacing the pointer
  // leaves calls that already copied the old one with a consistent owner and epoch.
  auto next = std::make_shared<const Activation>(Activation{std::move(owner_id), std::move(epoch)});
  std::lock_guard<std::mutex> lock(mutex_);
  activation_ = std::move(next);
}

void RuntimeInterpositionController::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  activation_.reset();
}

bool RuntimeInterpositionController::active() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return activation_ != nullptr;
}

void RuntimeInterpositionController::set_hook_runtime(std::shared_ptr<HookRuntime> runtime) {
  // rules_ is const, so it can be read without the mutex. A null runtime also differs from the
  // mandatory one and is refused.
  if (rules_.mandatory_hooks && runtime != rules_.mandatory_hooks)
    throw std::invalid_argument(
        "this runtime interposition controller belongs to a runtime profile whose hook runtime is mandatory: it "
        "cannot be removed or replaced");
  std::lock_guard<std::mutex> lock(mutex_);
  hooks_ = std::move(runtime);
}

std::string RuntimeInterpositionController::dispatch_id_for(const std::string& owner_id, const ContextEpoch& epoch,
                                                            const ProviderCallIdentity& identity, bool by_position) {
  // The array order is part of the id. The same owner, epoch and identity give the same digest,
  // while a new epoch gives a new id even for the same node and step.
  return canonical::digest_of(
      json::array({"provider_dispatch", owner_id, epoch.id(), identity_json(identity, by_position)}));
}

ProviderOutcome RuntimeInterpositionController::invoke(ProviderRequest request, ProviderCallIdentity identity) const {
  std::shared_ptr<const Activation> activation;
  std::shared_ptr<HookRuntime> hooks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    activation = activation_;
    hooks = hooks_;
  }
  if (!activation)
    throw std::logic_error("the runtime interposition controller is not active: activate it with an epoch first");
  // A call without identity gets a generated id, so a second attempt at it is not recognised as
  // the same call.
  const std::string dispatch_id = identity.empty() ? "direct:" + graph::Checkpoint::generate_id()
                                                   : dispatch_id_for(activation->owner_id, activation->epoch, identity);
  // A journal an earlier release wrote names a Send's call by its place in
  // the step: that id is refused as well, so its calls are not sent again.
  std::string earlier_id;
  if (!identity.empty()) {
    earlier_id = dispatch_id_for(activation->owner_id, activation->epoch, identity, true);
    // When both forms agree, as for a call that is no Send's task and is not nested, the second
    // journal check would ask about the very id about to be dispatched, so it is dropped.
    if (earlier_id == dispatch_id) earlier_id.clear();
  }
  const std::string run_id = identity.run_id.empty() ? activation->epoch.run_id() : identity.run_id;

  // Hooks see more than the digest covers: the place in the step and the graph are added here and
  // leave the dispatch id unchanged. The model is read now because the request is moved into the
  // assembler later.
  json call = identity_json(identity, false);
  if (identity.send_position >= 0) call["send_position"] = identity.send_position;
  call["dispatch_id"] = dispatch_id;
  call["context_epoch_id"] = activation->epoch.id();
  call["model"] = request.model;
  if (!identity.graph.empty()) call["graph"] = identity.graph;
  // Fired before assembly and dispatch, so an exception from this hook ends the call with nothing
  // sent.
  if (hooks)
    hooks->fire_blocking(HookPhase::BeforeProviderRequest,
                         RuntimeEvent{"before_provider_request", activation->owner_id, run_id, call});

  RuntimeTurnAssembler assembler(*context_store_, max_input_tokens_, requirements_);
  auto [prepared, receipt] =
      assembler.assemble(*provider_, activation->owner_id, activation->epoch, std::move(request));
  json assembled = call;
  assembled["assembly_receipt_id"] = receipt.id();
  assembled["assembly_receipt"] = receipt.serialize_canonical();

  ControlledProvider controlled(provider_, dispatch_store_, identity_);
  // Has to come before dispatch_prepared, which would otherwise send a call that the journal holds
  // under its older id.
  if (!earlier_id.empty()) controlled.refuse_if_journaled(activation->owner_id, earlier_id);
  ProviderOutcome outcome =
      controlled.dispatch_prepared(activation->owner_id, dispatch_id, receipt, std::move(prepared));

  // Uses the runtime copied at the start, so both hooks of one call reach the same runtime even if
  // another was set meanwhile. A dispatch that throws skips this hook.
  if (hooks) {
    assembled["outcome"] = outcome_kind(outcome);
    hooks->fire_blocking(HookPhase::AfterProviderResponse,
                         RuntimeEvent{"after_provider_response", activation->owner_id, run_id, std::move(assembled)});
  }
  return outcome;
}

}  // namespace tarvello::llm
