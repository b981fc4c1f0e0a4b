#pragma once
// Node types every palette knows.
#include <memory>
#include <string>

#include "engine/core/graph/graph_node.h"
#include "engine/core/graph/node_context.h"

namespace tarvello::graph {

inline constexpr const char* kToolDispatchType = "tool_dispatch";
inline constexpr const char* kSubgraphType = "subgraph";

// Runs the tool calls of the last assistant message of "messages" with the
// context's tools, all at once, and appends one tool message per call.
std::unique_ptr<GraphNode> make_tool_dispatch_node(const std::string& name, const NodeContext& ctx);

}  // namespace tarvello::graph
