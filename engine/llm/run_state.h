#pragma once
// What the llm library keeps for each graph run, in the run's extension slot:
// the collectors its provider calls book into, the provider-event observer,
// the native history archive, the model-token ceiling and the engine's
// interposition controller. Every run of an engine gets one once
// install_run_state() has run, so nodes of any kind (Python nodes too) find
// the run's collectors, and the outcomes they book reach the run's state and
// result.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/core/graph/provider_collectors.h"
#include "engine/core/graph/provider_loop_history.h"
#include "engine/core/graph/provider_outcomes.h"
#include "engine/core/graph/run_context.h"
#include "engine/core/graph/run_extension.h"

namespace tarvello {
class RuntimeInterpositionController;
}  // namespace tarvello

namespace tarvello::graph {
class GraphEngine;
struct RunConfig;
}  // namespace tarvello::graph

namespace tarvello::llm {

class RunState final : public graph::RunExtension {
 public:
  // The run's outcome collector: the configuration's (shared across runs), or
  // one of the run's own, held inside this state. Null only in a state given
  // no collector (use_outcomes(nullptr)).
  graph::ProviderOutcomes* provider_outcomes() const noexcept { return outcomes_; }

  std::shared_ptr<graph::ProviderLoopHistory> provider_loop_history;  // empty: no loop history kept
  graph::ProviderEventObserver on_provider_event;                     // empty: no observer
  std::shared_ptr<ovra::NativeArchive> native_history_archive;
  std::uint64_t model_token_budget = 0;                           // 0: no ceiling
  std::shared_ptr<RuntimeInterpositionController> interposition;  // empty: direct provider calls

  // The run's state from its configuration (its collectors, observer, archive
  // and ceiling) and the engine's interposition controller (may be empty).
  static std::shared_ptr<RunState> make(const graph::RunConfig& config,
                                        std::shared_ptr<RuntimeInterpositionController> interposition);

  // Books into this collector from now on (empty: books no outcomes); what
  // it holds already is not this run's.
  void use_outcomes(std::shared_ptr<graph::ProviderOutcomes> outcomes);

  // The outcomes booked since the last call become part of the state the
  // next step reads.
  void absorb(graph::GraphState& state) override;

 private:
  friend std::shared_ptr<graph::ProviderOutcomes> provider_outcomes_handle(const graph::RunContext& ctx);

  std::shared_ptr<graph::ProviderOutcomes> shared_outcomes_;  // a collector from outside
  graph::ProviderOutcomes own_outcomes_;                      // used when there is none
  graph::ProviderOutcomes* outcomes_ = &own_outcomes_;
  std::size_t absorbed_ = 0;
};

// The run's llm state; null for a context without one (made by hand, or
// before install_run_state()).
inline RunState* run_state(const graph::RunContext& ctx) noexcept {
  // The llm library is the one that fills the slot.
  return static_cast<RunState*>(ctx.extension.get());
}

// The run's outcome collector as a handle of its own, which keeps the run's
// state alive; empty without a state.
std::shared_ptr<graph::ProviderOutcomes> provider_outcomes_handle(const graph::RunContext& ctx);

// Gives every graph run from now on its llm state. Idempotent; the embedding
// calls it once at start-up, before runs start (install_builtin_nodes() does).
void install_run_state();

// Installs the interposition controller on the engine: each run that starts
// afterwards sends its llm nodes' provider calls through it (empty: direct
// calls again). Runs already going keep what they started with.
void set_runtime_interposition(graph::GraphEngine& engine, std::shared_ptr<RuntimeInterpositionController> controller);

}  // namespace tarvello::llm
