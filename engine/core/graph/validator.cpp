#include "engine/core/graph/validator.h"

#include <deque>
#include <set>

#include "engine/core/graph/graph_event.h"

namespace tarvello::graph {
namespace {

class Findings {
 public:
  void error(const char* code, std::string path, std::string message, json witness, std::string hint = {}) {
    add(code, "error", std::move(path), std::move(message), std::move(witness), std::move(hint));
  }
  void warning(const char* code, std::string path, std::string message, json witness, std::string hint = {}) {
    add(code, "warning", std::move(path), std::move(message), std::move(witness), std::move(hint));
  }
  ValidationReport take() { return std::move(report_); }

 private:
  void add(const char* code, const char* severity, std::string path, std::string message, json witness,
           std::string hint) {
    report_.diagnostics.push_back(
        Diagnostic{code, severity, std::move(path), std::move(message), std::move(witness), std::move(hint)});
  }
  ValidationReport report_;
};

json edge_json(const EdgeSpec& e) {
  json from = e.sources.size() == 1 ? json(e.sources[0]) : json(e.sources);
  return json{{"from", from}, {"to", e.target}};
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

ValidationReport GraphValidator::validate(const CompiledGraph& g) {
  Findings f;
  auto is_node = [&](const std::string& n) { return g.find_node(n) != nullptr; };

  for (const auto& c : g.channels)
    if (!c.reducer)
      f.error("E8", "channels." + c.name, "channel '" + c.name + "' names unknown reducer '" + c.reducer_name + "'",
              json{{"channel", c.name}, {"reducer", c.reducer_name}}, "register the reducer or use overwrite/append");

  for (const auto& n : g.nodes)
    if (!n.known_type)
      f.error("E3", "nodes." + n.name, "node '" + n.name + "' has unknown type '" + n.type + "'",
              json{{"node", n.name}, {"type", n.type}}, "register the node type before compiling");

  for (const auto& e : g.edges) {
    for (const auto& s : e.sources)
      if (!(is_node(s) || (s == kStartNode && !e.is_barrier())))
        f.error("E4", e.path, "edge from unknown node '" + s + "'", edge_json(e));
    if (!(is_node(e.target) || e.target == kEndNode))
      f.error("E4", e.path, "edge to unknown node '" + e.target + "'", edge_json(e));
    if (e.is_barrier()) {
      std::set<std::string> seen;
      for (const auto& s : e.sources) {
        bool dead = s == e.target || s == kEndNode || s == kStartNode || !seen.insert(s).second;
        if (dead)
          f.error("E10", e.path, "barrier into '" + e.target + "' waits on '" + s + "', which can never arrive",
                  json{{"barrier", e.target}, {"source", s}});
      }
    }
  }

  for (const auto& c : g.conditional_edges) {
    if (!(is_node(c.source) || c.source == kStartNode))
      f.error("E4", c.path, "conditional edge from unknown node '" + c.source + "'",
              json{{"from", c.source}, {"condition", c.condition_name}});
    if (!c.condition)
      f.error("E9", c.path, "unknown condition '" + c.condition_name + "'",
              json{{"from", c.source}, {"condition", c.condition_name}});
    auto check = [&](const std::string& key, const std::string& target, const std::string& path) {
      if (!(is_node(target) || target == kEndNode))
        f.error("E5", path, "route '" + key + "' goes to unknown node '" + target + "'",
                json{{"route", key}, {"target", target}});
    };
    for (const auto& [key, target] : c.routes) check(key, target, c.path + ".routes." + key);
    if (c.default_route) check("default", *c.default_route, c.path + ".default");
  }

  bool has_entry = false;
  for (const auto& e : g.edges)
    if (!e.is_barrier() && e.sources[0] == kStartNode) has_entry = true;
  for (const auto& c : g.conditional_edges)
    if (c.source == kStartNode) has_entry = true;
  if (!has_entry) {
    json edges = json::array();
    for (const auto& e : g.edges) edges.push_back(edge_json(e));
    f.error("E6", "edges", "nothing leaves __start__: the graph has no entry", json{{"edges", edges}});
  }

  // Reachability over static edges and routes; a barrier fires once all of
  // its sources are reachable.
  std::set<std::string> reached{kStartNode};
  bool grew = true;
  while (grew) {
    grew = false;
    auto reach = [&](const std::string& n) {
      if (reached.insert(n).second) grew = true;
    };
    for (const auto& e : g.edges) {
      bool all = true;
      for (const auto& s : e.sources) all = all && reached.count(s);
      if (all) reach(e.target);
    }
    for (const auto& c : g.conditional_edges) {
      if (!reached.count(c.source)) continue;
      for (const auto& [key, target] : c.routes) reach(target);
      if (c.default_route) reach(*c.default_route);
    }
  }
  for (const auto& n : g.nodes) {
    if (!reached.count(n.name))
      f.warning("E7", "nodes." + n.name, "node '" + n.name + "' is not reachable from __start__ by edges",
                json{{"node", n.name}}, "fine when it is reached by Send or Command only");
    bool leaves = false;
    for (const auto& e : g.edges)
      for (const auto& s : e.sources) leaves = leaves || s == n.name;
    for (const auto& c : g.conditional_edges) leaves = leaves || c.source == n.name;
    if (!leaves)
      f.warning("E11", "nodes." + n.name, "node '" + n.name + "' has no edge out, so the run stops after it",
                json{{"node", n.name}}, "add an edge to __end__ if that is intended");
  }
  return f.take();
}

}  // namespace tarvello::graph
