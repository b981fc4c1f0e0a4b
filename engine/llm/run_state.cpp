#include "engine/llm/run_state.h"

#include <algorithm>
#include <utility>

#include "engine/core/graph/engine.h"
#include "engine/core/graph/graph_state.h"
#include "engine/core/graph/run_config.h"

namespace tarvello::llm {
namespace {

// The engine's part of its runs' llm state.
struct EngineRunSettings final : graph::RunExtensionSettings {
  std::shared_ptr<RuntimeInterpositionController> interposition;
};

std::shared_ptr<graph::RunExtension> make_for_run(const graph::RunConfig& config,
                                                  const graph::RunExtensionSettings* settings) {
  // Only this library sets an engine's extension settings.
  const auto* engine = static_cast<const EngineRunSettings*>(settings);
  return RunState::make(config, engine ? engine->interposition : nullptr);
}

}  // namespace

std::shared_ptr<RunState> RunState::make(const graph::RunConfig& config,
                                         std::shared_ptr<RuntimeInterpositionController> interposition) {
  auto state = std::make_shared<RunState>();
  if (config.provider_outcomes) state->use_outcomes(config.provider_outcomes);
  state->provider_loop_history = config.provider_loop_history;
  state->on_provider_event = config.on_provider_event;
  state->native_history_archive = config.native_history_archive;
  state->model_token_budget = config.model_token_budget;
  state->interposition = std::move(interposition);
  return state;
}

void RunState::use_outcomes(std::shared_ptr<graph::ProviderOutcomes> outcomes) {
  shared_outcomes_ = std::move(outcomes);
  outcomes_ = shared_outcomes_.get();
  // A collector shared across runs: this run's outcomes are the ones after these.
  absorbed_ = outcomes_ ? outcomes_->size() : 0;
}

void RunState::absorb(graph::GraphState& state) {
  // Lock-free when nothing is new, which is most steps.
  if (!outcomes_ || outcomes_->size() <= absorbed_) return;
  auto all = outcomes_->snapshot();
  for (std::size_t i = absorbed_; i < all.size(); ++i) state.add_provider_outcome(all[i]);
  absorbed_ = std::max(absorbed_, all.size());
}

std::shared_ptr<graph::ProviderOutcomes> provider_outcomes_handle(const graph::RunContext& ctx) {
  RunState* state = run_state(ctx);
  if (!state) return nullptr;
  if (state->shared_outcomes_ || !state->outcomes_) return state->shared_outcomes_;
  // The run's own collector lives inside its state: the handle keeps the state.
  return std::shared_ptr<graph::ProviderOutcomes>(ctx.extension, state->outcomes_);
}

void install_run_state() { graph::set_run_extension_factory(&make_for_run); }

void set_runtime_interposition(graph::GraphEngine& engine, std::shared_ptr<RuntimeInterpositionController> controller) {
  std::shared_ptr<EngineRunSettings> settings;
  if (controller) {
    settings = std::make_shared<EngineRunSettings>();
    settings->interposition = std::move(controller);
  }
  engine.set_run_extension_settings(std::move(settings));
}

}  // namespace tarvello::llm
