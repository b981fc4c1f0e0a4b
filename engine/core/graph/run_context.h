#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/core/base/cancel_token.h"
#include "engine/core/graph/run_extension.h"
#include "engine/core/graph/store.h"
#include "engine/core/graph/stream_mode.h"
#include "engine/core/graph/task_tally.h"
#include "engine/core/base/json.h"
#include "engine/core/tools/tool_gate.h"

namespace tarvello {
class ToolExecutionController;
class HookRuntime;
class UsageAccumulator;
struct HeldToolSlot;
using HeldToolSlots = std::shared_ptr<const HeldToolSlot>;  // as in engine/core/tools/tool_policy.h
}  // namespace tarvello

namespace tarvello::graph {

// Per-run dispatch metadata the engine builds, owns and hands to every node.
struct RunContext {
  std::shared_ptr<CancelToken> cancel_token;
  std::shared_ptr<UsageAccumulator> usage;
  std::string run_id;
  std::shared_ptr<CancelToken> budget_cancel_token;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string trace_id;
  std::string thread_id;
  std::string graph_name;  // the running graph's name, for hook events
  std::int32_t step = 0;
  StreamMode stream_mode = StreamMode::ALL;
  std::optional<json> resume_value;  // the answer given to engine.resume
  std::int32_t resumed_step = 0;     // the step that re-runs the interrupted tasks; 0 for a fresh run
  // Of a resumed task whose node paused with a run of its own (a subgraph):
  // that run's pause (NodeInterrupt::paused_run), to continue; else null.
  json paused_run;
  std::shared_ptr<Store> store;
  // Tool settings of the engine, as the run's snapshot took them.
  std::shared_ptr<const ToolGate> tool_gate;                 // empty: no gate
  std::shared_ptr<ToolExecutionController> tool_controller;  // empty: the process default
  // The tool slots held by the tool call this run was started inside (a
  // sub-agent run by a tool), with those above it; empty for a top-level run.
  HeldToolSlots held_tool_slots;
  // Hooks of the engine, as the run's snapshot took them.
  std::shared_ptr<HookRuntime> hooks;  // empty: no hook phases
  // What the library above the graph keeps for this run (its provider
  // collectors, for one); empty when no library installed a factory.
  std::shared_ptr<RunExtension> extension;
  // Of a run inside a node (a subgraph's): the tasks it runs inside, outermost
  // first, each "node@step#attempt" ("node@step~key#attempt" for a Send's
  // task, NodeInput::send_key), joined by '/'; empty for a run of its own. It
  // tells the calls of one inner run from another's.
  std::string nested_in;
  // The same as earlier releases wrote it, a Send's task by its place in the
  // step ("node@step.position#attempt"): what their journals name.
  std::string nested_in_by_position;
  // The node tasks of the run and of the runs inside it (RunConfig::task_tally).
  std::shared_ptr<TaskTally> task_tally;
  // The hold of the run on its thread (detail/thread_holds.h), which runs
  // inside it share: an entry made from inside one of its nodes never waits
  // for it (calling_run.h). 0 for a run without a store.
  std::uint64_t thread_hold = 0;
};

// The context of a run inside the task `task` of the node `node` of the run
// `outer` (a subgraph node's): the outer run's own, so that everything that governs the outer
// run's calls (cancel token, usage, deadline, hooks, tool gate and controller,
// store, the extension's controls and collectors, and whatever is added here)
// governs the inner run's too. Only where the run stands is its own: its
// step, the answer to a pause, and the task it runs inside (`task`, and
// `task_by_position` as earlier releases named it).
inline RunContext inner_run_context(const RunContext& outer, const std::string& node, const std::string& task,
                                    const std::string& task_by_position) {
  RunContext inner = outer;
  inner.step = 0;
  inner.resume_value.reset();
  inner.resumed_step = 0;
  inner.paused_run = json();
  inner.nested_in = outer.nested_in.empty() ? task : outer.nested_in + "/" + task;
  inner.nested_in_by_position =
      outer.nested_in.empty() ? task_by_position : outer.nested_in_by_position + "/" + task_by_position;
  if (outer.extension) inner.extension = outer.extension->for_inner_run(outer.extension);
  if (outer.task_tally) inner.task_tally = outer.task_tally->within(node);
  return inner;
}

// Milliseconds left until the deadline, truncated; 0 once less than a whole
// millisecond is left (or the deadline has passed). Nothing without a deadline.
inline std::optional<std::uint64_t> deadline_remaining_ms(
    const std::optional<std::chrono::steady_clock::time_point>& deadline, std::chrono::steady_clock::time_point now) {
  if (!deadline) return std::nullopt;
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now).count();
  if (ns <= 999'999) return 0;
  return static_cast<std::uint64_t>(ns / 1'000'000);
}

}  // namespace tarvello::graph
