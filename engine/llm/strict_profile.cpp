/*
 * Checks every part of a runtime profile before building its controller, then forwards epoch
 * handling to that controller. Whether an epoch is active is state of the controller, not of the
 * profile, so a copy of the profile and an attached engine share it.
 */
#include "engine/llm/strict_profile.h"

#include <stdexcept>

#include "engine/core/graph/engine.h"
#include "engine/llm/run_state.h"

namespace tarvello::llm {

// The checks read config_ because config has already been moved from. A failed check throws before
// controller_ is made, so the other methods can call through controller_ without a null test.
StrictRuntimeProfile::StrictRuntimeProfile(StrictRuntimeProfileConfig config) : config_(std::move(config)) {
  if (!config_.provider) throw std::invalid_argument("a strict runtime profile needs a provider");
  if (!config_.context_store) throw std::invalid_argument("a strict runtime profile needs a durable context store");
  if (!config_.dispatch_store) throw std::invalid_argument("a strict runtime profile needs a durable dispatch store");
  if (!config_.hook_runtime) throw std::invalid_argument("a strict runtime profile needs a hook runtime");
  if (config_.provider_binding_identity.empty())
    throw std::invalid_argument("a strict runtime profile needs a provider binding identity");
  // The rules live in the controller, so that they hold through every handle
  // of it: the profile, its interposition property, an attached engine.
  controller_ = std::make_shared<RuntimeInterpositionController>(
      config_.provider, config_.context_store, config_.dispatch_store, config_.provider_binding_identity,
      config_.max_input_tokens,
      RuntimeContextRequirements{config_.required_context_artifact_ids, config_.required_skill_artifact_ids},
      InterpositionRules{RuntimeGuaranteeProfile::Strict, config_.hook_runtime});
}

void StrictRuntimeProfile::activate(std::string owner_id, ContextEpoch epoch) {
  controller_->activate(std::move(owner_id), std::move(epoch));
}

void StrictRuntimeProfile::clear() { controller_->clear(); }
bool StrictRuntimeProfile::active() const { return controller_->active(); }

// Passes the same hook runtime that the controller's rules hold, so the engine and the controller
// work with one object.
void StrictRuntimeProfile::attach(graph::GraphEngine& engine) const {
  llm::install_governed_interposition(
      engine, "StrictRuntimeProfile (provider binding '" + config_.provider_binding_identity + "')",
      config_.hook_runtime, controller_);
}

}  // namespace tarvello::llm
