#pragma once
// The engine's node interface: what every graph node, native or not, is.
#include <stdexcept>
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
  // A node whose call never suspends may offer it as a plain call too: the
  // engine then calls run_now instead of awaiting run, which saves the
  // coroutine of every call. Both must do the same.
  virtual bool runs_now() const noexcept { return false; }
  virtual NodeResult run_now(NodeInput input) { throw std::logic_error(get_name() + " has no plain call"); }
  virtual std::string get_name() = 0;
  // True for a node whose calls run under one process-wide lock (an
  // interpreter's), so that only one runs at a time. A step hands such nodes
  // to other threads only while the running one stalls (waits with the lock
  // released), since handing them over otherwise costs more than it gains.
  virtual bool runs_under_global_lock() const noexcept { return false; }
  // True for a node whose runs make calls that each run's governance meets:
  // provider calls (the provider hooks, the dispatch journal, the token
  // budget; under interposition their input is assembled from a context
  // store the graph state does not show) or tool calls (the tool hooks and
  // gate). Its result stands for those calls as this run made them, so no
  // other run may be served it: the engine refuses to cache it across runs.
  virtual bool makes_governed_calls() const noexcept { return false; }
};

}  // namespace tarvello::graph
