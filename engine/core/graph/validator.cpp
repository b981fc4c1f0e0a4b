#include "engine/core/graph/validator.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "engine/core/graph/builtin_nodes.h"
#include "engine/core/graph/errors.h"
#include "engine/core/graph/graph_event.h"
#include "engine/core/graph/node_context.h"
#include "engine/core/graph/registries.h"

namespace tarvello::graph {
namespace {

json edge_json(const EdgeSpec& e) {
  json from = e.sources.size() == 1 ? json(e.sources[0]) : json(e.sources);
  return json{{"from", from}, {"to", e.target}};
}

// One check per concern, run in the order of the catalogue; each adds its
// findings to the report.
class GraphChecks {
 public:
  GraphChecks(const CompiledGraph& g, const NodeContext* ctx, const std::function<void()>* between = nullptr)
      : graph_(g), ctx_(ctx), between_(between) {
    index_names();
  }

  ValidationReport run() {
    for (void (GraphChecks::*check)() :
         {&GraphChecks::check_malformed_pieces, &GraphChecks::check_channels, &GraphChecks::check_node_types,
          &GraphChecks::check_builtin_configs, &GraphChecks::check_subgraphs, &GraphChecks::check_edges,
          &GraphChecks::check_conditional_edges, &GraphChecks::check_entry, &GraphChecks::find_reachable,
          &GraphChecks::check_dead_joins, &GraphChecks::check_unreachable_and_exits, &GraphChecks::check_endless_loops,
          &GraphChecks::check_lost_writes}) {
      if (between_ && *between_) (*between_)();
      (this->*check)();
    }
    return std::move(report_);
  }

 private:
  void error(const char* code, std::string path, std::string message, json witness, std::string hint = {}) {
    add(code, "error", std::move(path), std::move(message), std::move(witness), std::move(hint));
  }
  void warning(const char* code, std::string path, std::string message, json witness, std::string hint = {}) {
    add(code, "warning", std::move(path), std::move(message), std::move(witness), std::move(hint));
  }
  void add(const char* code, const char* severity, std::string path, std::string message, json witness,
           std::string hint) {
    report_.diagnostics.push_back(
        Diagnostic{code, severity, std::move(path), std::move(message), std::move(witness), std::move(hint)});
  }
  bool is_node(const std::string& n) const { return node_names_.count(n) > 0; }
  bool is_reached(const std::string& n) const { return reached_.count(n) > 0; }

  void index_names();

  void check_malformed_pieces();
  void check_channels();
  void check_node_types();
  void check_builtin_configs();
  void check_tool_names(const NodeSpec& n);
  void check_subgraphs();
  void check_subgraph(const NodeSpec& n);
  void check_edges();
  void check_conditional_edges();
  void check_entry();
  void find_reachable();
  void check_dead_joins();
  void check_unreachable_and_exits();
  void check_endless_loops();
  void check_lost_writes();

  // Every lookup goes through these indexes, built once, so the checks stay
  // linear in nodes plus edges even for definitions of many thousand nodes.
  // The views point into graph_, which outlives the checks.
  const CompiledGraph& graph_;
  const NodeContext* ctx_;                // null: tools are not looked up
  const std::function<void()>* between_;  // null: nothing between the checks
  ValidationReport report_;
  std::unordered_set<std::string_view> node_names_;
  std::unordered_set<std::string_view> has_exit_;
  std::unordered_set<std::string_view> reached_;
  // The channels built-in nodes write through the reducer, subgraphs'
  // included: what a subgraph node made of this graph writes.
  std::set<std::string> writes_;
  // Per subgraph node, the channels it writes into this graph.
  std::unordered_map<std::string_view, std::vector<std::string>> subgraph_writes_;
};

void GraphChecks::index_names() {
  node_names_.reserve(graph_.nodes.size());
  for (const auto& n : graph_.nodes) node_names_.insert(n.name);
  for (const auto& e : graph_.edges)
    for (const auto& s : e.sources) has_exit_.insert(s);
  for (const auto& c : graph_.conditional_edges) has_exit_.insert(c.source);
}

void GraphChecks::check_malformed_pieces() {
  for (const auto& p : graph_.problems)
    error("E2", p.path, p.message, p.witness, "see docs/graph-definition.md for the shape of each section");
}

void GraphChecks::check_channels() {
  for (const auto& c : graph_.channels)
    if (!c.reducer)
      error("E8", "channels." + c.name, "channel '" + c.name + "' names unknown reducer '" + c.reducer_name + "'",
            json{{"channel", c.name}, {"reducer", c.reducer_name}}, "register the reducer or use overwrite/append");
}

void GraphChecks::check_node_types() {
  for (const auto& n : graph_.nodes)
    if (!n.known_type)
      error("E3", "nodes." + n.name, "node '" + n.name + "' has unknown type '" + n.type + "'",
            json{{"node", n.name}, {"type", n.type}}, "register the node type before compiling");
}

// A built-in node whose factory refuses its config would make compile()
// throw: the factory itself is asked, so the two never disagree.
void GraphChecks::check_builtin_configs() {
  const NodeContext none;
  for (const auto& n : graph_.nodes) {
    if (!n.known_type) continue;
    try {
      if (!make_added_builtin_node(n.type, n.name, n.config, ctx_ ? *ctx_ : none)) continue;
    } catch (const GraphDefinitionError& refused) {
      error("E13", "nodes." + n.name + ".config", refused.what(), json{{"node", n.name}, {"type", n.type}},
            "see the type's config schema in export_schema()[\"node_config_schemas\"]");
      continue;
    }
    if (ctx_) check_tool_names(n);
  }
}

// A tool name the context does not hold is offered to nobody: the model
// simply never sees that tool.
void GraphChecks::check_tool_names(const NodeSpec& n) {
  const json schema = builtin_node_config_schema(n.type);
  if (!schema.is_object() || !schema.contains("properties") || !schema["properties"].contains("tools")) return;
  auto named = n.config.find("tools");
  if (named == n.config.end() || !named->is_array()) return;
  std::set<std::string> held;
  if (const auto* tools = ctx_->tools.list())
    for (const auto& tool : *tools) held.insert(tool->get_name());
  for (const auto& name : *named) {
    if (!name.is_string() || held.count(name.get<std::string>())) continue;
    warning("E14", "nodes." + n.name + ".config.tools",
            "node '" + n.name + "' names tool '" + name.get<std::string>() +
                "', which the NodeContext does not hold: the model is not offered it",
            json{{"node", n.name}, {"tool", name}, {"held", json(held)}},
            "check the name, or add the tool to the NodeContext");
  }
}

void GraphChecks::check_subgraphs() {
  for (const auto& n : graph_.nodes)
    if (n.known_type && n.type == kSubgraphType) check_subgraph(n);
}

// A nested definition is compiled and checked as compile() would; its
// findings appear under the node's path.
void GraphChecks::check_subgraph(const NodeSpec& n) {
  const std::string path = "nodes." + n.name + ".config.definition";
  auto def = n.config.find("definition");
  if (def == n.config.end()) {
    error("E2", path, "subgraph node '" + n.name + "' needs config.definition", json{{"node", n.name}});
    return;
  }
  ValidationReport nested;
  try {
    CompiledGraph inner = GraphCompiler::compile(*def, NodeContext{}, graph_.palette);
    GraphChecks checks(inner, ctx_, between_);
    nested = checks.run();
    // A subgraph node writes what its inner run writes, except the channels
    // only the inner graph has.
    for (const auto& channel : checks.writes_)
      if (graph_.find_channel(channel) || !inner.find_channel(channel)) subgraph_writes_[n.name].push_back(channel);
  } catch (const GraphDefinitionError& refused) {
    error("E2", path, "subgraph '" + n.name + "': " + refused.what(), *def);
    return;
  }
  for (auto& d : nested.diagnostics) {
    d.path = d.path.empty() ? path : path + "." + d.path;
    d.message = "subgraph '" + n.name + "': " + d.message;
    report_.diagnostics.push_back(std::move(d));
  }
}

void GraphChecks::check_edges() {
  for (const auto& e : graph_.edges) {
    for (const auto& s : e.sources)
      if (!(is_node(s) || (s == kStartNode && !e.is_barrier())))
        error("E4", e.path, "edge from unknown node '" + s + "'", edge_json(e));
    if (!(is_node(e.target) || e.target == kEndNode))
      error("E4", e.path, "edge to unknown node '" + e.target + "'", edge_json(e));
    if (!e.is_barrier()) continue;
    std::set<std::string> seen;
    for (const auto& s : e.sources)
      if (s == e.target || s == kEndNode || s == kStartNode || !seen.insert(s).second)
        error("E10", e.path, "barrier into '" + e.target + "' waits on '" + s + "', which can never arrive",
              json{{"barrier", e.target}, {"source", s}});
  }
}

void GraphChecks::check_conditional_edges() {
  for (const auto& c : graph_.conditional_edges) {
    if (!(is_node(c.source) || c.source == kStartNode))
      error("E4", c.path, "conditional edge from unknown node '" + c.source + "'",
            json{{"from", c.source}, {"condition", c.condition_name}});
    if (!c.condition)
      error("E9", c.path, "unknown condition '" + c.condition_name + "'",
            json{{"from", c.source}, {"condition", c.condition_name}});
    auto check = [&](const std::string& key, const std::string& target, const std::string& path) {
      if (!(is_node(target) || target == kEndNode))
        error("E5", path, "route '" + key + "' goes to unknown node '" + target + "'",
              json{{"route", key}, {"target", target}});
    };
    for (const auto& [key, target] : c.routes) check(key, target, c.path + ".routes." + key);
    if (c.default_route) check("default", *c.default_route, c.path + ".default");
  }
}

void GraphChecks::check_entry() {
  for (const auto& e : graph_.edges)
    if (!e.is_barrier() && e.sources[0] == kStartNode) return;
  for (const auto& c : graph_.conditional_edges)
    if (c.source == kStartNode) return;
  json edges = json::array();
  for (const auto& e : graph_.edges) edges.push_back(edge_json(e));
  error("E6", "edges", "nothing leaves __start__: the graph has no entry", json{{"edges", edges}});
}

// Reachability over static edges and routes; a barrier fires once all of its
// distinct sources are reachable. A worklist visits each node once and each
// edge once per distinct source.
void GraphChecks::find_reachable() {
  std::unordered_map<std::string_view, std::vector<std::size_t>> edges_from;
  std::vector<std::size_t> waiting(graph_.edges.size());
  for (std::size_t i = 0; i < graph_.edges.size(); ++i) {
    std::unordered_set<std::string_view> distinct(graph_.edges[i].sources.begin(), graph_.edges[i].sources.end());
    waiting[i] = distinct.size();
    for (const auto& s : distinct) edges_from[s].push_back(i);
  }
  std::unordered_map<std::string_view, std::vector<const ConditionalEdgeSpec*>> routes_from;
  for (const auto& c : graph_.conditional_edges) routes_from[c.source].push_back(&c);

  std::vector<std::string_view> todo;
  auto reach = [&](std::string_view n) {
    if (reached_.insert(n).second) todo.push_back(n);
  };
  reach(kStartNode);
  while (!todo.empty()) {
    std::string_view n = todo.back();
    todo.pop_back();
    if (auto it = edges_from.find(n); it != edges_from.end())
      for (std::size_t i : it->second)
        if (--waiting[i] == 0) reach(graph_.edges[i].target);
    if (auto it = routes_from.find(n); it != routes_from.end())
      for (const ConditionalEdgeSpec* c : it->second) {
        for (const auto& [key, target] : c->routes) reach(target);
        if (c->default_route) reach(*c->default_route);
      }
  }
}

// A join waits for edge-scheduled runs of its sources: one that no edge or
// route can reach would keep the join from ever running.
void GraphChecks::check_dead_joins() {
  for (const auto& e : graph_.edges) {
    if (!e.is_barrier()) continue;
    for (const auto& s : e.sources)
      if (is_node(s) && s != e.target && !is_reached(s))
        error("E10", e.path,
              "barrier into '" + e.target + "' waits on '" + s + "', which no edge or route from __start__ reaches",
              json{{"barrier", e.target}, {"source", s}}, "reach every source of a join by an edge or a route");
  }
}

// What a node of the user's own type returns is not known before it runs: a
// node without an edge out may still carry the run on with Sends or a Command.
void GraphChecks::check_unreachable_and_exits() {
  for (const auto& n : graph_.nodes) {
    if (!is_reached(n.name))
      warning("E7", "nodes." + n.name, "node '" + n.name + "' is not reachable from __start__ by edges",
              json{{"node", n.name}}, "fine when it is reached by Send or Command only");
    if (!has_exit_.count(n.name))
      warning("E11", "nodes." + n.name,
              "node '" + n.name + "' has no edge out, so the run stops after it unless it returns a Send or a Command",
              json{{"node", n.name}},
              "fine when it returns Send or Command; else add an edge to __end__ if the run should end there");
  }
}

// Nodes from which neither __end__ nor a node without a way out can be
// reached by edges or routes: a run entering them loops until the step limit.
// Walked backwards from where runs end, over every edge and route.
void GraphChecks::check_endless_loops() {
  std::unordered_map<std::string_view, std::vector<std::string_view>> into;
  for (const auto& e : graph_.edges)
    for (const auto& s : e.sources) into[e.target].push_back(s);
  for (const auto& c : graph_.conditional_edges) {
    for (const auto& [key, target] : c.routes) into[target].push_back(c.source);
    if (c.default_route) into[*c.default_route].push_back(c.source);
  }
  std::unordered_set<std::string_view> ends;
  std::vector<std::string_view> todo;
  auto reach = [&](std::string_view n) {
    if (ends.insert(n).second) todo.push_back(n);
  };
  reach(kEndNode);
  for (const auto& n : graph_.nodes)
    if (!has_exit_.count(n.name)) reach(n.name);
  while (!todo.empty()) {
    std::string_view n = todo.back();
    todo.pop_back();
    if (auto it = into.find(n); it != into.end())
      for (std::string_view s : it->second) reach(s);
  }
  json nodes = json::array();
  std::string names;
  for (const auto& n : graph_.nodes)
    if (is_reached(n.name) && !ends.count(n.name)) {
      nodes.push_back(n.name);
      names += (names.empty() ? "'" : ", '") + n.name + "'";
    }
  if (nodes.empty()) return;
  warning("E15", "nodes." + nodes.front().get<std::string>(),
          "no edge or route leads from " + names +
              " to __end__: a run that gets there loops until max_steps and "
              "ends StepLimit",
          json{{"nodes", nodes}}, "add an edge or a route to __end__, unless a node ends the run with a Command");
}

// A channel without a reducer keeps one value, so a step in which several
// tasks write it through the reducer fails. The validator sees what built-in
// nodes write, and subgraph nodes through the built-in nodes inside them;
// two of them that one node's edges start in the same step, or
// one that no edge reaches (a Send target, which may run as several tasks of
// a step), are reported.
void GraphChecks::check_lost_writes() {
  std::unordered_map<std::string_view, std::vector<std::string>> writes_of;
  std::set<std::pair<std::string_view, std::string>> overwritten;  // node, channel: written with OVERWRITE
  auto plain = [&](const std::string& channel) {
    const ChannelSpec* c = graph_.find_channel(channel);
    return !c || c->reducer_name == "overwrite";
  };
  for (const auto& n : graph_.nodes) {
    if (!n.known_type) continue;
    std::vector<std::string> reduced = builtin_reduce_writes(n.type, n.config);
    if (auto sub = subgraph_writes_.find(n.name); sub != subgraph_writes_.end())
      reduced.insert(reduced.end(), sub->second.begin(), sub->second.end());
    std::vector<std::string> writes;
    for (auto& channel : reduced) {
      writes_.insert(channel);
      if (plain(channel) && std::find(writes.begin(), writes.end(), channel) == writes.end())
        writes.push_back(std::move(channel));
    }
    for (auto& channel : builtin_overwrite_writes(n.type, n.config)) {
      writes_.insert(channel);
      if (plain(channel) && std::find(writes.begin(), writes.end(), channel) == writes.end()) {
        overwritten.emplace(n.name, channel);
        writes.push_back(std::move(channel));
      }
    }
    if (!writes.empty()) writes_of[n.name] = std::move(writes);
  }
  if (writes_of.empty()) return;
  auto report = [&](const std::string& channel, std::vector<std::string> nodes, const std::string& why) {
    // Writes through the reducer fail the step; overwrites keep the last.
    const bool fails = std::any_of(nodes.begin(), nodes.end(), [&](const std::string& node) {
      return !overwritten.count({std::string_view(node), channel});
    });
    warning("E12", graph_.find_channel(channel) ? "channels." + channel : "nodes." + nodes.front(),
            "channel '" + channel + "' has no reducer, but " + why +
                (fails ? " write it through the reducer in one step: that step fails"
                       : " overwrite it in one step: only the last value in task order is kept"),
            json{{"channel", channel}, {"nodes", nodes}}, "declare a reducer for the channel (for example append)");
  };
  for (const auto& n : graph_.nodes) {
    auto w = writes_of.find(n.name);
    if (w == writes_of.end() || is_reached(n.name)) continue;
    for (const auto& channel : w->second)
      report(channel, {n.name},
             "node '" + n.name + "', reached by no edge (a Send target), may run as several tasks that");
  }
  // Per source: what its edges start together. Each static edge is a branch
  // of its own; the routes of one conditional edge are one branch (it picks one).
  std::map<std::string_view, std::vector<std::pair<std::string_view, std::size_t>>> started;
  std::size_t branch = 0;
  for (const auto& e : graph_.edges)
    if (!e.is_barrier()) started[e.sources[0]].emplace_back(e.target, branch++);
  for (const auto& c : graph_.conditional_edges) {
    for (const auto& [key, target] : c.routes) started[c.source].emplace_back(target, branch);
    if (c.default_route) started[c.source].emplace_back(*c.default_route, branch);
    ++branch;
  }
  for (const auto& [source, targets] : started) {
    std::map<std::string, std::vector<std::pair<std::string, std::size_t>>> writers;  // channel -> node, branch
    for (const auto& [target, b] : targets) {
      auto w = writes_of.find(target);
      if (w == writes_of.end()) continue;
      for (const auto& channel : w->second) {
        auto& list = writers[channel];
        bool seen = false;
        for (const auto& entry : list) seen = seen || entry.first == target;
        if (!seen) list.emplace_back(std::string(target), b);
      }
    }
    for (const auto& [channel, list] : writers) {
      std::vector<std::string> nodes;
      for (const auto& entry : list)
        if (entry.second != list.front().second || nodes.empty()) nodes.push_back(entry.first);
      if (nodes.size() < 2) continue;
      std::string names;
      for (const auto& name : nodes) names += (names.empty() ? "'" : ", '") + name + "'";
      report(channel, nodes, "the branches out of '" + std::string(source) + "' (nodes " + names + ")");
    }
  }
}

}  // namespace

bool ValidationReport::has_errors() const {
  for (const auto& d : diagnostics)
    if (d.severity == "error") return true;
  return false;
}

std::vector<const Diagnostic*> ValidationReport::errors() const {
  std::vector<const Diagnostic*> out;
  for (const auto& d : diagnostics)
    if (d.severity == "error") out.push_back(&d);
  return out;
}

std::vector<const Diagnostic*> ValidationReport::warnings() const {
  std::vector<const Diagnostic*> out;
  for (const auto& d : diagnostics)
    if (d.severity == "warning") out.push_back(&d);
  return out;
}

std::string ValidationReport::summary() const {
  if (diagnostics.empty()) return "no findings";
  std::string out;
  for (const auto& d : diagnostics) {
    if (!out.empty()) out += '\n';
    out += d.severity + " " + d.code + " " + d.path + ": " + d.message;
  }
  return out;
}

ValidationReport GraphValidator::validate(const CompiledGraph& g, const NodeContext* ctx) {
  return GraphChecks(g, ctx).run();
}

ValidationReport GraphValidator::validate(const CompiledGraph& g, const NodeContext* ctx,
                                          const std::function<void()>& between_checks) {
  return GraphChecks(g, ctx, &between_checks).run();
}

}  // namespace tarvello::graph
