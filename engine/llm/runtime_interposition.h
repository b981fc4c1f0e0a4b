#pragma once
// Stands between a graph run and its provider. Once activated for an owner
// and a context epoch, each provider call made through it passes the
// provider-phase hooks, is assembled from the context store under the epoch,
// and is dispatched under receipts in the dispatch store, with a dispatch id
// derived from the call's identity (docs/turn-assembly.md). Activation and
// the hook runtime may change from any thread; each call works on the
// snapshot it took when it started.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/context/context_epoch.h"
#include "engine/core/context/context_receipts.h"
#include "engine/core/context/context_store.h"
#include "engine/core/context/dispatch_receipt_store.h"
#include "engine/core/hooks/hook_runtime.h"
#include "engine/core/base/provider_outcome.h"
#include "engine/llm/provider.h"
#include "engine/llm/provider_call_identity.h"
#include "engine/llm/provider_request.h"

namespace tarvello::llm {

// What a controller that belongs to a runtime profile holds to whichever
// handle reaches it (the profile, the controller itself, a graph engine it is
// installed on): an epoch of another guarantee profile is never activated,
// and the mandatory hook runtime is never removed or replaced. A controller
// without rules takes any epoch and any hook runtime.
struct InterpositionRules {
  std::optional<RuntimeGuaranteeProfile> required_guarantee;
  std::shared_ptr<HookRuntime> mandatory_hooks;  // installed at construction
};

class RuntimeInterpositionController {
 public:
  // Throws std::invalid_argument for an empty provider or store.
  RuntimeInterpositionController(std::shared_ptr<Provider> provider, std::shared_ptr<ContextStore> context_store,
                                 std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store,
                                 std::string provider_binding_identity, std::uint64_t max_input_tokens = 0,
                                 std::vector<std::string> static_required_skill_artifact_ids = {});
  RuntimeInterpositionController(std::shared_ptr<Provider> provider, std::shared_ptr<ContextStore> context_store,
                                 std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store,
                                 std::string provider_binding_identity, std::uint64_t max_input_tokens,
                                 RuntimeContextRequirements requirements, InterpositionRules rules = {});

  // owner_id: the owner whose feed and artifacts the store keeps, and the
  // scope the dispatch receipts are journaled under. Under rules that require
  // a guarantee profile, an epoch of another one is refused with
  // std::invalid_argument and the activation stays as it was.
  void activate(std::string owner_id, ContextEpoch epoch);
  void clear();
  bool active() const;
  // Under rules with a mandatory hook runtime, any other runtime (None
  // included) is refused with std::invalid_argument; the same one again
  // changes nothing.
  void set_hook_runtime(std::shared_ptr<HookRuntime> runtime);

  // Refused with std::logic_error while inactive. A call without identity
  // (every field empty) gets a fresh dispatch id.
  ProviderOutcome invoke(ProviderRequest request, ProviderCallIdentity identity) const;

  const Provider& provider() const { return *provider_; }

  // The dispatch id of a call under an activation: the same call of the same
  // run always gets the same id, whatever order its step's Sends came in, so
  // a retried step or a replayed run never sends it twice. by_position: the
  // id earlier releases gave it (a Send's task named by its place in the
  // step), which the journal is asked about too.
  static std::string dispatch_id_for(const std::string& owner_id, const ContextEpoch& epoch,
                                     const ProviderCallIdentity& identity, bool by_position = false);

 private:
  struct Activation {
    std::string owner_id;
    ContextEpoch epoch;
  };

  std::shared_ptr<Provider> provider_;
  std::shared_ptr<ContextStore> context_store_;
  std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store_;
  std::string identity_;
  std::uint64_t max_input_tokens_;
  RuntimeContextRequirements requirements_;
  const InterpositionRules rules_;

  mutable std::mutex mutex_;
  std::shared_ptr<const Activation> activation_;
  std::shared_ptr<HookRuntime> hooks_;
};

}  // namespace tarvello::llm
