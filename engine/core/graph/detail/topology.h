#pragma once
// What routing reads of a compiled graph: its nodes by index, edges, joins
// and conditional routes, and the tasks a step is made of. Apart from the
// rest of the graph's inside (engine_impl.h), so that the router compiles
// without the nodes, the executor and Asio.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/core/graph/conditional_edge.h"
#include "engine/core/base/json.h"

namespace tarvello::graph {

// The node index of __end__ in edge tables: no task is ever made for it.
inline constexpr std::size_t kEndIndex = static_cast<std::size_t>(-1);

// One node run of a step: a node scheduled by an edge, a route or a command,
// or a Send with its own input.
struct Task {
  // Each member made as it is declared: a task made with no arguments (as
  // the router makes every one) would otherwise be zeroed whole first.
  Task() {}  // NOLINT(modernize-use-equals-default)
  explicit Task(std::size_t n, std::optional<json> input = std::nullopt, std::string task_id = {})
      : node(n), send_input(std::move(input)), id(std::move(task_id)) {}

  std::size_t node = 0;
  std::optional<json> send_input;   // set for a Send task
  std::string id;                   // names the task across an interrupt and its resume
  std::int32_t send_position = -1;  // of a Send task, its place in the step (NodeInput::send_position)
  // Of a Send task whose node makes governed calls: what the task is, set by
  // key_sends (NodeInput::send_key); empty for any other task.
  std::string send_key{};
};

// Per barrier target, the sources that have arrived since it last fired.
using BarrierState = std::map<std::string, std::set<std::string>>;

// A join: target runs once every source has arrived. The target may be
// __end__ (kEndIndex): the join then only ends that branch of the run.
struct Barrier {
  std::vector<std::string> sources;
  std::size_t target = 0;
  std::string target_name;
};

struct GraphTopology {
  std::vector<std::string> node_names;  // by index
  std::unordered_map<std::string, std::size_t> node_index;
  std::vector<std::vector<std::size_t>> static_targets;  // per node; kEndIndex for __end__
  std::vector<std::size_t> start_targets;
  std::vector<std::vector<const ConditionalEdgeSpec*>> conditionals;  // per node
  std::vector<const ConditionalEdgeSpec*> start_conditionals;
  std::vector<Barrier> barriers;
  std::vector<std::vector<std::size_t>> barriers_of;  // per node: barriers it feeds
  // Per node: its one edge's target, when that edge is all that follows it
  // (no other edge, join or route); kNoSoleTarget otherwise.
  static constexpr std::size_t kNoSoleTarget = static_cast<std::size_t>(-2);
  std::vector<std::size_t> sole_target;
  // Per node: its Send tasks get a key (GraphNode::makes_governed_calls).
  std::vector<char> keyed_sends;

  std::size_t node_count() const noexcept { return node_names.size(); }
  // kEndIndex for __end__; throws for a name the graph does not have.
  std::size_t index_of(const std::string& name, const char* what) const;
  const std::string& name_of(std::size_t node) const { return node_names[node]; }
};

}  // namespace tarvello::graph
