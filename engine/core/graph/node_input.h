#pragma once
#include <string_view>

#include "engine/core/graph/graph_event.h"
#include "engine/core/graph/graph_state.h"
#include "engine/core/graph/run_context.h"

namespace tarvello::graph {

// What a node's run receives. Non-owning: every member refers to objects of
// the dispatch and is valid only while that dispatch runs the node.
struct NodeInput {
  const GraphState* state = nullptr;
  const RunContext* ctx = nullptr;
  const StreamSink* stream_sink = nullptr;  // null for a non-streaming run
  std::int32_t attempt = 1;                 // of this node's run, from 1
  // Of a task a Send made: its place among the step's tasks, which tells it
  // from the other tasks of its node in the step; -1 for any other task.
  std::int32_t send_position = -1;
  // Of a task a Send made to a node that makes governed calls: what the task
  // is (its input's digest and its number among equal Sends of the step),
  // which names it whatever order the step's Sends came in; empty otherwise.
  // Refers into the task, valid while the node runs.
  std::string_view send_key{};
};

}  // namespace tarvello::graph
