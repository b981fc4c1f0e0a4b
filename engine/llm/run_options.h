#pragma once
// What one graph run asks of the llm library: its provider collectors,
// observer, native history archive and model-token ceiling. A run carries
// them in its configuration's extension slot (graph::RunConfig::extension),
// and each run's llm state (run_state.h) starts from them.
#include <cstdint>
#include <memory>

#include "engine/core/graph/run_config.h"
#include "engine/llm/provider_collectors.h"

namespace tarvello::llm {

struct RunOptions final : graph::RunExtensionOptions {
  std::shared_ptr<ovra::NativeArchive> native_history_archive;
  ProviderEventObserver on_provider_event;                     // empty: no observer
  std::shared_ptr<ProviderOutcomes> provider_outcomes;         // empty: each run books into its own
  std::shared_ptr<ProviderLoopHistory> provider_loop_history;  // empty: no loop history kept
  std::uint64_t model_token_budget = 0;                        // 0 disables the ceiling
};

// The run's llm options; the defaults when it carries none. Throws
// std::invalid_argument when the slot holds another library's options.
const RunOptions& run_options(const graph::RunConfig& config);

// Changes the run's llm options: `change` edits a copy, which then replaces
// them, so copies of the configuration made before keep theirs.
template <class Change>
void change_run_options(graph::RunConfig& config, Change&& change) {
  auto next = std::make_shared<RunOptions>(run_options(config));
  change(*next);
  config.extension = std::move(next);
}

}  // namespace tarvello::llm
