#pragma once
// The two checks every graph tool call passes: the run's tool gate, asked for
// a whole batch before any tool of it runs, and the run's execution policies,
// enforced around each call.
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/core/base/chat.h"
#include "engine/core/graph/run_context.h"
#include "engine/core/tools/tool.h"
#include "engine/core/tools/tool_gate.h"

namespace tarvello::graph {

// One decision per call, in order; all empty when the run has no gate.
// Throws NodeInterrupt (origin kToolGateOrigin) for the first call the gate
// interrupts, so no tool of the batch has run; whatever the gate throws
// propagates, so a failing gate never lets a tool run.
asio::awaitable<std::vector<std::optional<ToolDecision>>> gate_tool_calls(const std::vector<ToolCall>& calls,
                                                                          const RunContext* run);

// Runs tool under the run's execution policies, handing a tool that takes one
// the run's execution context. Cancellation is checked before and after.
asio::awaitable<std::string> run_tool_call(Tool& tool, std::string name, json args, const RunContext* run);

}  // namespace tarvello::graph
