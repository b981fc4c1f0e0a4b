#pragma once
// What the llm library keeps for each graph run, in the run's extension slot:
// the collectors its provider calls book into, the provider-event observer,
// the native history archive, the model-token ceiling and the engine's
// interposition controller. Every run of an engine built with make_run_state
// as its extension factory gets one (its subgraphs' runs too), so nodes of any
// kind (Python nodes too) find the run's collectors, and the outcomes they
// book reach the run's state and result.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/graph/run_context.h"
#include "engine/core/graph/run_extension.h"
#include "engine/llm/provider_collectors.h"
#include "engine/llm/provider_loop_history.h"
#include "engine/llm/provider_outcomes.h"

namespace tarvello {
class HookRuntime;
}  // namespace tarvello

namespace tarvello::graph {
class GraphEngine;
struct RunConfig;
}  // namespace tarvello::graph

namespace tarvello::llm {

class RuntimeInterpositionController;
class TokenBudget;

// What governs a run's provider calls, kept as one piece: a run inside one of
// the run's nodes (a subgraph's) takes all of it, whatever is added here.
struct RunControls {
  std::shared_ptr<ProviderLoopHistory> provider_loop_history;  // empty: no loop history kept
  ProviderEventObserver on_provider_event;                     // empty: no observer
  std::shared_ptr<ovra::NativeArchive> native_history_archive;
  std::uint64_t model_token_budget = 0;                           // 0: no ceiling
  std::shared_ptr<TokenBudget> token_budget;                      // the ceiling's admission; empty: none
  std::shared_ptr<RuntimeInterpositionController> interposition;  // empty: direct provider calls
};

class RunState final : public graph::RunExtension, public RunControls {
 public:
  // The run's outcome collector: the configuration's (shared across runs), or
  // one of the run's own, held inside this state. Null only in a state given
  // no collector (use_outcomes(nullptr)).
  ProviderOutcomes* provider_outcomes() const noexcept { return outcomes_; }

  // The run's state from its configuration's llm options (its collectors,
  // observer, archive and ceiling; see run_options.h) and the engine's
  // interposition controller (may be empty). Throws std::invalid_argument
  // when the configuration carries another library's options.
  static std::shared_ptr<RunState> make(const graph::RunConfig& config,
                                        std::shared_ptr<RuntimeInterpositionController> interposition);

  // Books into this collector from now on (empty: books no outcomes); what
  // it holds already is not this run's.
  void use_outcomes(std::shared_ptr<ProviderOutcomes> outcomes);

  // The outcomes booked since the last call become part of the state the
  // next step reads.
  void absorb(graph::GraphState& state) override;

  // The same controls, booking into this run's collector: the outer run's
  // next absorb takes the inner run's outcomes too.
  std::shared_ptr<graph::RunExtension> for_inner_run(const std::shared_ptr<graph::RunExtension>& self) override;

 private:
  friend std::shared_ptr<ProviderOutcomes> provider_outcomes_handle(const graph::RunContext& ctx);
  // The collector as a handle of its own; `self` owns this state.
  std::shared_ptr<ProviderOutcomes> outcomes_handle(const std::shared_ptr<graph::RunExtension>& self) const;

  std::shared_ptr<ProviderOutcomes> shared_outcomes_;  // a collector from outside
  ProviderOutcomes own_outcomes_;                      // used when there is none
  ProviderOutcomes* outcomes_ = &own_outcomes_;
  std::size_t absorbed_ = 0;
};

// The run's llm state; null for a context without one (made by hand, or by
// an engine whose runs another library, or none, fills the slot for).
inline RunState* run_state(const graph::RunContext& ctx) noexcept {
  return dynamic_cast<RunState*>(ctx.extension.get());
}

// The run's outcome collector as a handle of its own, which keeps the run's
// state alive; empty without a state.
std::shared_ptr<ProviderOutcomes> provider_outcomes_handle(const graph::RunContext& ctx);

// The extension factory of an engine whose runs carry llm state
// (graph::EngineConfig::run_extension): each run's state from the run's llm
// options and the engine's interposition controller. Throws
// std::invalid_argument when either is another library's.
std::shared_ptr<graph::RunExtension> make_run_state(const graph::RunConfig& config,
                                                    const graph::RunExtensionSettings* settings);

// Installs the interposition controller on the engine: each run that starts
// afterwards sends its llm nodes' provider calls through it (empty: direct
// calls again). Runs already going keep what they started with.
void set_runtime_interposition(graph::GraphEngine& engine, std::shared_ptr<RuntimeInterpositionController> controller);
// The same with the engine's hook runtime, on behalf of `holder`, which alone
// changes either from then on (graph::GraphEngine::install_governed).
void install_governed_interposition(graph::GraphEngine& engine, std::string holder, std::shared_ptr<HookRuntime> hooks,
                                    std::shared_ptr<RuntimeInterpositionController> controller);

}  // namespace tarvello::llm
