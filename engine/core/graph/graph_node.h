#pragma once
// The engine's node interface: what every graph node, native or not, is.
#include <string>

#include <asio/awaitable.hpp>

#include "engine/core/graph/node_input.h"
#include "engine/core/graph/node_result.h"

namespace tarvello::graph {

class GraphNode {
 public:
  virtual ~GraphNode() = default;
  // The input refers to objects that live for this call only.
  virtual asio::awaitable<NodeResult> run(NodeInput input) = 0;
  virtual std::string get_name() = 0;
};

}  // namespace tarvello::graph
