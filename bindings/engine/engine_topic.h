#pragma once
// Registration helpers of the graph-engine topic, one per group of classes,
// called by init_graph and init_store in their fixed order.
#include "module/common.h"

namespace tarvello::pybind {

// RetryPolicy, CacheScope, RunMetadata.
void bind_run_settings(py::module_& m);
// ProviderBudgetAuthority, UsageAccumulator, ProviderOutcomes,
// ProviderLoopEntry, ProviderLoopHistory.
void bind_usage_accounting(py::module_& m);
// RunConfig.
void bind_run_config(py::module_& m);
// RunStatus, RunResult.
void bind_run_results(py::module_& m);
// CheckpointPhase, Checkpoint, PendingWrite.
void bind_checkpoint_records(py::module_& m);

}  // namespace tarvello::pybind
