/*
 * Builds the llm state of a graph run and feeds the provider outcomes booked during the run into
 * the graph's state. make_run_state checks that both extension slots hold this library's types,
 * then RunState::make copies the options in and picks a collector. From there absorb moves a
 * cursor, absorbed_, along that collector, so an outcome it has handed over is not handed over
 * again. An inner run copies the controls and books into the outer run's collector.
 */
#include "engine/llm/run_state.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "engine/core/graph/engine.h"
#include "engine/core/graph/graph_state.h"
#include "engine/core/graph/run_config.h"
#include "engine/llm/run_options.h"
#include "engine/llm/token_budget.h"

namespace tarvello::llm {
namespace {

// The engine's part of its runs' llm state.
struct EngineRunSettings final : graph::RunExtensionSettings {
  std::shared_ptr<RuntimeInterpositionController> interposition;
};

}  // namespace

const RunOptions& run_options(const graph::RunConfig& config) {
  static const RunOptions defaults;
  if (!config.extension) return defaults;
  const auto* options = dynamic_cast<const RunOptions*>(config.extension.get());
  if (!options) throw std::invalid_argument("the run configuration carries extension options of another library");
  return *options;
}

std::shared_ptr<graph::RunExtension> make_run_state(const graph::RunConfig& config,
                                                    const graph::RunExtensionSettings* settings) {
  const auto* engine = dynamic_cast<const EngineRunSettings*>(settings);
  // Null settings are valid and mean no controller; non-null settings of another type are refused.
  if (settings && !engine) throw std::invalid_argument("the engine carries run extension settings of another library");
  return RunState::make(config, engine ? engine->interposition : nullptr);
}

std::shared_ptr<RunState> RunState::make(const graph::RunConfig& config,
                                         std::shared_ptr<RuntimeInterpositionController> interposition) {
  const RunOptions& options = run_options(config);
  auto state = std::make_shared<RunState>();
  // With no collector in the options the state stays on own_outcomes_. Passing the empty pointer
  // on would turn booking off instead.
  if (options.provider_outcomes) state->use_outcomes(options.provider_outcomes);
  state->provider_loop_history = options.provider_loop_history;
  state->on_provider_event = options.on_provider_event;
  state->native_history_archive = options.native_history_archive;
  state->model_token_budget = options.model_token_budget;
  if (options.model_token_budget > 0) state->token_budget = std::make_shared<TokenBudget>(options.model_token_budget);
  state->interposition = std::move(interposition);
  return state;
}

void RunState::use_outcomes(std::shared_ptr<ProviderOutcomes> outcomes) {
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
  // The snapshot may be longer than the size() read above, so the cursor takes the snapshot's
  // length. With absorbed_ at 2 and five entries, indexes 2 to 4 are added and it becomes 5.
  absorbed_ = std::max(absorbed_, all.size());
}

std::shared_ptr<ProviderOutcomes> RunState::outcomes_handle(const std::shared_ptr<graph::RunExtension>& self) const {
  // Two cases leave here: a collector from outside, and booking turned off, where the empty handle
  // passes that on to an inner run.
  if (shared_outcomes_ || !outcomes_) return shared_outcomes_;
  // The run's own collector lives inside its state: the handle keeps the state.
  return std::shared_ptr<ProviderOutcomes>(self, outcomes_);
}

std::shared_ptr<graph::RunExtension> RunState::for_inner_run(const std::shared_ptr<graph::RunExtension>& self) {
  auto inner = std::make_shared<RunState>();
  // Copies just the RunControls part, so both runs share one TokenBudget object; the cursor and
  // the collector are set by use_outcomes below.
  static_cast<RunControls&>(*inner) = *this;
  inner->use_outcomes(outcomes_handle(self));
  return inner;
}

std::shared_ptr<ProviderOutcomes> provider_outcomes_handle(const graph::RunContext& ctx) {
  RunState* state = run_state(ctx);
  return state ? state->outcomes_handle(ctx.extension) : nullptr;
}

namespace {
std::shared_ptr<EngineRunSettings> settings_with(std::shared_ptr<RuntimeInterpositionController> controller) {
  std::shared_ptr<EngineRunSettings> settings;
  // An empty controller gives null settings, which make_run_state reads as direct provider calls.
  if (controller) {
    settings = std::make_shared<EngineRunSettings>();
    settings->interposition = std::move(controller);
  }
  return settings;
}
}  // namespace

void set_runtime_interposition(graph::GraphEngine& engine, std::shared_ptr<RuntimeInterpositionController> controller) {
  engine.set_run_extension_settings(settings_with(std::move(controller)));
}

void install_governed_interposition(graph::GraphEngine& engine, std::string holder, std::shared_ptr<HookRuntime> hooks,
                                    std::shared_ptr<RuntimeInterpositionController> controller) {
  engine.install_governed(std::move(holder), std::move(hooks), settings_with(std::move(controller)));
}

}  // namespace tarvello::llm
