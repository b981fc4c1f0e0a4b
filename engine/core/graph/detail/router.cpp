#include "engine/core/graph/detail/router.h"

#include <algorithm>
#include <stdexcept>

namespace tarvello::graph {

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
    const std::uint64_t bit = std::uint64_t{1} << target;
    if (scheduled_bits_ & bit) return;
    scheduled_bits_ |= bit;
  } else {
    if (scheduled_[target]) return;
    scheduled_[target] = 1;
  }
  next_.push_back(Task{target, std::nullopt, {}});
}

void Router::after_start(const GraphState& state) {
  for (std::size_t t : graph_.start_targets) schedule(t);
  for (const ConditionalEdgeSpec* c : graph_.start_conditionals) schedule(graph_.index_of(route(*c, state), "route"));
}

void Router::arrive(const Barrier& barrier, const std::string& source, BarrierState& barriers) {
  auto& arrived = barriers[barrier.target_name];
  arrived.insert(source);
  bool all = std::all_of(barrier.sources.begin(), barrier.sources.end(),
                         [&](const std::string& s) { return arrived.count(s) > 0; });
  if (!all) return;
  barriers.erase(barrier.target_name);
  schedule(barrier.target);  // a join into __end__ schedules nothing
}

void Router::follow_edges(std::size_t node, const GraphState& state, BarrierState& barriers) {
  for (std::size_t t : graph_.static_targets[node]) schedule(t);
  for (std::size_t b : graph_.barriers_of[node]) arrive(graph_.barriers[b], graph_.name_of(node), barriers);
  for (const ConditionalEdgeSpec* c : graph_.conditionals[node]) schedule(graph_.index_of(route(*c, state), "route"));
}

void Router::after(std::size_t node, const NodeResult& result, const GraphState& state, BarrierState& barriers) {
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
  if (!scheduled_.empty())
    for (const auto& t : next_) scheduled_[t.node] = 0;
  step.clear();
  step.swap(next_);
  for (auto& s : sends_) {
    s.send_position = static_cast<std::int32_t>(step.size());
    step.push_back(std::move(s));
  }
  sends_.clear();
}

}  // namespace tarvello::graph
