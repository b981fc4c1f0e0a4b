#pragma once
// Registration helpers of the graph-engine topic, one per group of classes,
// called by init_graph and init_store in their fixed order.
#include "module/common.h"

namespace tarvello {
class ToolExecutionController;
namespace graph {
class GraphEngine;
class CheckpointStore;
}  // namespace graph
}  // namespace tarvello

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
// CheckpointStore (Python subclasses included), InMemoryCheckpointStore.
void bind_checkpoint_stores(py::module_& m);
// Whether calls into store wait on something outside the process (a database
// file another process locks, a server): the durable stores. Their calls
// release the GIL and, on the main thread, wait interruptibly; a Python
// store's (and the in-memory store's) run on the caller's thread as they are.
bool store_waits_outside(const graph::CheckpointStore* store) noexcept;
// export_schema.
void bind_export_schema(py::module_& m);
// ToolGateContext, ToolDecision.
void bind_tool_gate(py::module_& m);
// ToolConcurrency, ToolExecutionPolicy, ToolExecutionPolicyRegistry, ToolExecutionController.
void bind_tool_policies(py::module_& m);
// GraphEngine.set_tool_gate and GraphEngine.set_tool_execution_controller.
void set_tool_gate(graph::GraphEngine& engine, py::object gate);
void set_tool_execution_controller(graph::GraphEngine& engine, std::shared_ptr<ToolExecutionController> controller);
// GraphEngine.
void bind_graph_engine(py::module_& m);
// GraphRegistry, then the process-wide reducer and condition registries.
void bind_registries(py::module_& m);
// Diagnostic, ValidationReport, validate, upgrade_topology.
void bind_validation(py::module_& m);

}  // namespace tarvello::pybind
