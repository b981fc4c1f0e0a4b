/*
 * Turns the nodes that just ran into the task list of the next step. Routing calls collect plain
 * targets in next_, each node once, and Sends in sends_, where duplicates stay. Barrier arrivals
 * live in the caller's BarrierState, so a join can fill up over several steps. Taking the step
 * joins both lists, resets the marks and keys the Sends, so it has to follow the routing of every
 * task of the finished step.
 */
#include "engine/core/graph/detail/router.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

#include "engine/core/canonical/canonical_json.h"

namespace tarvello::graph {
namespace {

// 16 hexadecimal digits of the digest of a Send's input: its canonical text,
// or, for a value that has none (NaN, a text that is not UTF-8), its text as
// written with members in their order.
std::string input_key(const json& input) {
  std::string text;
  try {
    text = canonical::write(input);
  } catch (const std::invalid_argument&) {
    text = input.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return canonical::sha256_hex(text).substr(0, 16);
}

}  // namespace

void key_sends(const GraphTopology& graph, std::vector<Task>& step) {
  std::map<std::pair<std::size_t, std::string>, std::size_t> equals;
  for (auto& task : step) {
    if (!task.send_input || task.node >= graph.keyed_sends.size() || !graph.keyed_sends[task.node]) continue;
    std::string key = input_key(*task.send_input);
    // Counts from 0 per node and key: three Sends of equal input to one node get key, key+1 and
    // key+2.
    const std::size_t number = equals[{task.node, key}]++;
    task.send_key = number == 0 ? std::move(key) : key + "+" + std::to_string(number);
  }
}

const std::string& Router::route(const ConditionalEdgeSpec& edge, const GraphState& state) {
  std::string key = edge.condition(state);
  if (auto found = edge.routes.find(key); found != edge.routes.end()) return found->second;
  if (edge.default_route) return *edge.default_route;
  throw std::runtime_error("condition '" + edge.condition_name + "' of node '" + edge.source + "' returned '" + key +
                           "', which is none of its routes");
}

void Router::schedule(std::size_t target) {
  if (target == kEndIndex) return;
  if (scheduled_.empty()) {
    // The shift stays below 64: scheduled_ is empty only for graphs of at most kBits nodes, and
    // kEndIndex has already returned.
    const std::uint64_t bit = std::uint64_t{1} << target;
    if (scheduled_bits_ & bit) return;
    scheduled_bits_ |= bit;
  } else {
    if (scheduled_[target]) return;
    scheduled_[target] = 1;
  }
  next_.emplace_back().node = target;  // made in place: a task is large to move
}

void Router::after_start(const GraphState& state) {
  for (std::size_t t : graph_.start_targets) schedule(t);
  for (const ConditionalEdgeSpec* c : graph_.start_conditionals) schedule(graph_.index_of(route(*c, state), "route"));
}

// Arrivals form a set, so a source that runs twice before the join fires counts once.
void Router::arrive(const Barrier& barrier, const std::string& source, BarrierState& barriers) {
  auto& arrived = barriers[barrier.target_name];
  arrived.insert(source);
  bool all = std::all_of(barrier.sources.begin(), barrier.sources.end(),
                         [&](const std::string& s) { return arrived.count(s) > 0; });
  if (!all) return;
  // Forgetting the arrivals re-arms the join: in a loop, every source must arrive again before it
  // fires again.
  barriers.erase(barrier.target_name);
  schedule(barrier.target);  // a join into __end__ schedules nothing
}

void Router::follow_edges(std::size_t node, const GraphState& state, BarrierState& barriers) {
  // Most nodes of most graphs: one edge, and nothing else follows them.
  if (const std::size_t sole = graph_.sole_target[node]; sole != GraphTopology::kNoSoleTarget) return schedule(sole);
  for (std::size_t t : graph_.static_targets[node]) schedule(t);
  for (std::size_t b : graph_.barriers_of[node]) arrive(graph_.barriers[b], graph_.name_of(node), barriers);
  for (const ConditionalEdgeSpec* c : graph_.conditionals[node]) schedule(graph_.index_of(route(*c, state), "route"));
}

void Router::after(std::size_t node, const NodeResult& result, const GraphState& state, BarrierState& barriers) {
  // A goto replaces all the node's edges, its barrier arrivals included, so a join waiting for
  // this node gets nothing from this run.
  if (result.command && !result.command->goto_node.empty())
    schedule(graph_.index_of(result.command->goto_node, "Command.goto_node"));
  else
    follow_edges(node, state, barriers);
  for (const auto& s : result.sends) {
    std::size_t target = graph_.index_of(s.target_node, "Send");
    if (target != kEndIndex) sends_.push_back(Task{target, s.input, {}});
  }
}

void Router::after(std::size_t node, const GraphState& state, BarrierState& barriers) {
  follow_edges(node, state, barriers);
}

std::vector<Task> Router::take() {
  std::vector<Task> step;
  take_into(step);
  return step;
}

void Router::take_into(std::vector<Task>& step) {
  scheduled_bits_ = 0;
  // Clears only the flags this step set, so the cost follows the step's size, not the graph's. It
  // reads next_, so it must come before the swap.
  if (!scheduled_.empty())
    for (const auto& t : next_) scheduled_[t.node] = 0;
  step.clear();
  step.swap(next_);
  if (sends_.empty()) return;
  for (auto& s : sends_) {
    // The position is the task's index in the step: after two scheduled nodes, the first Send gets
    // 2 and the next 3.
    s.send_position = static_cast<std::int32_t>(step.size());
    step.push_back(std::move(s));
  }
  sends_.clear();
  key_sends(graph_, step);
}

}  // namespace tarvello::graph
