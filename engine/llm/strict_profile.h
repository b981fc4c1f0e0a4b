#pragma once
// A runtime profile that admits only what outlives the process: durable
// context and dispatch stores, a mandatory hook runtime and Strict epochs. It
// makes and keeps its own interposition controller, which attach() installs
// on a graph engine together with the hook runtime. The controller carries
// the profile's rules itself, so whoever reaches it (through interposition()
// or an engine) can neither activate a weaker epoch nor drop the hooks.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/context/context_epoch.h"
#include "engine/core/context/context_store.h"
#include "engine/core/context/dispatch_receipt_store.h"
#include "engine/core/hooks/hook_runtime.h"
#include "engine/llm/provider.h"
#include "engine/llm/runtime_interposition.h"

namespace tarvello::graph {
class GraphEngine;
}  // namespace tarvello::graph

namespace tarvello::llm {

struct StrictRuntimeProfileConfig {
  std::shared_ptr<Provider> provider;
  std::shared_ptr<DurableContextStore> context_store;
  std::shared_ptr<DurableProviderDispatchReceiptStore> dispatch_store;
  std::shared_ptr<HookRuntime> hook_runtime;
  std::string provider_binding_identity;
  std::uint64_t max_input_tokens = 0;
  std::vector<std::string> required_context_artifact_ids;
  std::vector<std::string> required_skill_artifact_ids;
};

class StrictRuntimeProfile {
 public:
  // Throws std::invalid_argument for an empty member or an empty identity.
  explicit StrictRuntimeProfile(StrictRuntimeProfileConfig config);

  // Refuses (std::invalid_argument) an epoch not made under the Strict profile.
  void activate(std::string owner_id, ContextEpoch epoch);
  void clear();
  bool active() const;
  // Installs the controller and the hook runtime on the engine; the engine
  // shares both from then on, and its own setters of either refuse: they
  // change through this profile's handles.
  void attach(graph::GraphEngine& engine) const;

  std::shared_ptr<RuntimeInterpositionController> interposition() const { return controller_; }
  std::shared_ptr<HookRuntime> hooks() const { return config_.hook_runtime; }
  std::shared_ptr<DurableContextStore> context_store() const { return config_.context_store; }
  std::shared_ptr<DurableProviderDispatchReceiptStore> dispatch_store() const { return config_.dispatch_store; }

 private:
  StrictRuntimeProfileConfig config_;
  std::shared_ptr<RuntimeInterpositionController> controller_;
};

}  // namespace tarvello::llm
