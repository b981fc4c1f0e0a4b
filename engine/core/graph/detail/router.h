#pragma once
// The one router: which tasks follow the nodes that just ran. Runs, resumes
// and update_state(as_node=...) all route through it, so a route rule is
// written once.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/core/graph/graph_state.h"
#include "engine/core/graph/node_result.h"
#include "engine/core/graph/detail/topology.h"

namespace tarvello::graph {

// Gives each Send task of step whose node makes governed calls its key: the
// digest of its input and, after the first, its number among the step's
// Sends of equal input to the same node. So a task is named by what it is,
// whatever order the Sends came in (a fan over a set, a dict of parallel
// results): a replay made in another order finds the same names.
void key_sends(const GraphTopology& graph, std::vector<Task>& step);

class Router {
 public:
  explicit Router(const GraphTopology& graph)
      : graph_(graph), scheduled_(graph.node_count() > kBits ? graph.node_count() : 0, 0) {}

  // What leaves __start__, routed on the state after the input was applied.
  void after_start(const GraphState& state);
  // What follows a node that ran and returned result: its command's goto when
  // it has one, else its edges, joins and routes; its sends in any case.
  void after(std::size_t node, const NodeResult& result, const GraphState& state, BarrierState& barriers);
  // What follows a node as if it had just run and returned only writes.
  void after(std::size_t node, const GraphState& state, BarrierState& barriers);
  // The step built so far (each node once, in the order scheduled, then the
  // sends); the router is ready for the next one.
  std::vector<Task> take();
  // The same into step, whose old content is dropped and whose buffer the
  // router keeps for the next step.
  void take_into(std::vector<Task>& step);
  // A buffer (emptied) for the steps it builds, instead of one of its own.
  void lend(std::vector<Task>&& buffer) {
    buffer.clear();
    if (next_.empty() && buffer.capacity() > next_.capacity()) next_.swap(buffer);
  }
  // The buffer it builds steps in, emptied, for a router to come (lend).
  std::vector<Task> give_back() noexcept {
    std::vector<Task> buffer;
    buffer.swap(next_);
    buffer.clear();
    return buffer;
  }

  // The target a conditional edge picks. A key that matches no route falls
  // back to the edge's default; without one the run fails (std::runtime_error).
  static const std::string& route(const ConditionalEdgeSpec& edge, const GraphState& state);

 private:
  void schedule(std::size_t target);
  void follow_edges(std::size_t node, const GraphState& state, BarrierState& barriers);
  void arrive(const Barrier& barrier, const std::string& source, BarrierState& barriers);

  const GraphTopology& graph_;
  // Per node, while a step is being built: bits of one word for a graph of
  // up to kBits nodes (a router then allocates nothing), else a flag each.
  static constexpr std::size_t kBits = 64;
  std::uint64_t scheduled_bits_ = 0;
  std::vector<char> scheduled_;
  std::vector<Task> next_;
  std::vector<Task> sends_;
};

}  // namespace tarvello::graph
