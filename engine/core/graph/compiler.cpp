/*
 * Turns a strict JSON graph definition into a CompiledGraph, and rewrites legacy definitions into
 * the strict shape as a separate step. compile() throws for a value that is not an object or is
 * legacy, then hands the rest to a one-shot DefinitionParser that fills one graph section by
 * section. Inside a section, a bad piece throws Malformed, which piece() turns into an entry of
 * the graph's problems so that parsing goes on with the next piece. Names of reducers, node types
 * and conditions are looked up in the palette stored in the graph; one that is not found is left
 * unresolved rather than refused. upgrade_to_latest() works on JSON alone and does not parse its
 * result, so the caller passes that to compile() afterwards.
 */
#include "engine/core/graph/compiler.h"

#include <limits>

#include "engine/core/graph/errors.h"
#include "engine/core/graph/graph_event.h"
#include "engine/core/base/json_members.h"

namespace tarvello::graph {
namespace {

// Ends the whole compile or upgrade with an exception, where malformed() below gives up a single
// piece.
[[noreturn]] void refuse(const std::string& what) { throw GraphDefinitionError("graph definition: " + what); }

// A malformed piece: thrown inside one section's parse, caught at the piece,
// recorded as a problem, and the piece is left out.
struct Malformed {
  std::string message;
};

// May be called only beneath piece(), which holds the catch for Malformed; from anywhere else the
// exception would leave the compiler as a type its callers do not expect.
[[noreturn]] void malformed(std::string message) { throw Malformed{std::move(message)}; }

// A missing or mistyped string member of the piece at `where`.
auto text_refusal(const std::string& where) {
  // The lambda keeps a reference to `where`, so it must be used while that string is alive.
  // text_member() does so by passing it straight into the member lookup.
  return [&where](const char* key, MemberFault fault) {
    return Malformed{fault == MemberFault::Missing ? where + " needs a string '" + key + "'"
                                                   : where + ": '" + key + "' must be a string"};
  };
}

// An optional member that is absent comes back as an empty string, so callers cannot tell it from
// "" and treat both as not given: the graph name, a channel's reducer and a conditional edge's
// default all rely on this.
std::string text_member(const json& obj, const char* key, const std::string& where, bool required) {
  if (required) return required_member<std::string>(obj, key, text_refusal(where));
  return optional_member<std::string>(obj, key, text_refusal(where)).value_or(std::string());
}

// Builds a condition whose route key is the channel's current value. A string is used as it is,
// anything else as its JSON text, so 3 selects the route "3" and true the route "true". The
// channel name is moved into the closure because the condition outlives the parse.
ConditionFn route_channel_reading(std::string channel) {
  return [channel = std::move(channel)](const GraphState& state) {
    json v = state.get(channel);
    return v.is_string() ? v.get<std::string>() : v.dump();
  };
}

bool is_reserved(const std::string& name) { return name == kStartNode || name == kEndNode; }

// Retry settings: an absent member keeps its default, a null one is refused.
std::int32_t non_negative_int(const json& spec, const char* key, std::int32_t fallback, const std::string& where) {
  // Hides the refuse() above within this function: this one returns a Malformed for the caller to
  // throw, so a bad number costs one piece and not the whole definition.
  auto refuse = [&where](const char* name, MemberFault) {
    return Malformed{where + ": '" + name + "' must be a non-negative integer"};
  };
  auto n = optional_member<std::uint64_t>(spec, key, refuse, NullMember::Present);
  if (!n) return fallback;
  // The value is read as 64 bits wide so that the range can be checked before narrowing:
  // 2147483647 passes, while 2147483648 is refused here instead of wrapping to a negative count in
  // the cast below.
  if (*n > std::uint64_t(std::numeric_limits<std::int32_t>::max())) throw refuse(key, MemberFault::NotCount);
  return static_cast<std::int32_t>(*n);
}

float non_negative_number(const json& spec, const char* key, float fallback, const std::string& where) {
  auto refuse = [&where](const char* name, MemberFault) {
    return Malformed{where + ": '" + name + "' must be a non-negative number"};
  };
  const json* v = find_member(spec, key, NullMember::Present);
  if (v == nullptr) return fallback;
  // The sign is tested on the double before the value is stored as a float; 0 is accepted, -0.5 is
  // refused.
  if (member_as<double>(*v, key, refuse) < 0) throw refuse(key, MemberFault::NotNumber);
  return v->get<float>();
}

// One parse function per section of a definition. Each piece that is
// malformed becomes a problem of the graph instead of ending the parse, so
// the validator can report every one of them.
class DefinitionParser {
 public:
  // The graph gets its own copy of the definition, while d_ refers to the caller's object, which
  // must outlive the parser. The palette has to be in place before parse(), because the channel,
  // node and conditional edge builders look names up in it.
  DefinitionParser(const json& definition, Palette palette) : d_(definition) {
    graph_.definition = definition;
    graph_.palette = std::move(palette);
  }

  // Callable on an expiring parser only, since it moves the finished graph out and leaves nothing
  // to parse into. The order of the calls is also the order in which problems are listed.
  CompiledGraph parse() && {
    parse_header();
    parse_channels();
    parse_nodes();
    parse_edges();
    parse_conditional_edges();
    return std::move(graph_);
  }

 private:
  template <class Fn>
  void piece(const std::string& path, const json& witness, Fn&& fn) {
    // Callers build the piece completely before appending or assigning it, so a throw halfway
    // leaves nothing partial in the graph. Exceptions of other types pass through and end the
    // compile.
    try {
      fn();
    } catch (const Malformed& m) {
      graph_.problems.push_back(DefinitionProblem{path, m.message, witness});
    }
  }
  // A section that is not the container it should be is one problem.
  const json* section(const char* key, bool (json::*is)() const noexcept, const std::string& shape) {
    // An absent section returns null without a problem, a mistyped one returns null with a
    // problem. Callers just stop on null in both cases, so optional sections need no further
    // check.
    const json* s = find_member(d_, key);
    if (s && !((*s).*is)()) {
      graph_.problems.push_back(DefinitionProblem{key, "'" + std::string(key) + "' must be " + shape, *s});
      return nullptr;
    }
    return s;
  }

  void parse_header();
  void parse_channels();
  void parse_nodes();
  void parse_edges();
  void parse_conditional_edges();
  ChannelSpec channel_of(const std::string& name, const json& spec) const;
  NodeSpec node_of(const std::string& name, const json& spec) const;
  static RetryPolicy retry_policy_of(const json& spec, const std::string& where);
  static EdgeSpec edge_of(const json& e, const std::string& where);
  ConditionalEdgeSpec conditional_of(const json& e, const std::string& where) const;

  const json& d_;
  CompiledGraph graph_;
};

// The version must be stored as an integer: 1 is accepted, 1.0 and "1" become problems, and an
// absent version is accepted. A wrong version does not stop the parse, so the other problems are
// still collected.
void DefinitionParser::parse_header() {
  // Present but null is no version at all, not the default one.
  if (auto v = d_.find("schema_version"); v != d_.end() && !(v->is_number_integer() && *v == kTopologySchemaVersion))
    graph_.problems.push_back(
        DefinitionProblem{"schema_version", "unsupported schema_version " + v->dump() + " (expected 1)", *v});
  piece("name", d_.value("name", json()), [&] { graph_.name = text_member(d_, "name", "graph", false); });
  // Covers an absent name, an empty one and a mistyped one; for the last the problem recorded
  // above stays, so the graph still does not compile.
  if (graph_.name.empty()) graph_.name = "graph";
}

void DefinitionParser::parse_channels() {
  const json* channels = section("channels", &json::is_object, "an object of channel specs");
  if (!channels) return;
  for (const auto& [name, spec] : channels->items())
    piece("channels." + name, spec, [&] { graph_.channels.push_back(channel_of(name, spec)); });
}

ChannelSpec DefinitionParser::channel_of(const std::string& name, const json& spec) const {
  ChannelSpec c;
  c.name = name;
  c.reducer_name = "overwrite";
  // A null spec means a channel with all defaults: the "overwrite" reducer and a null initial
  // value.
  if (!spec.is_null()) {
    if (!spec.is_object()) malformed("channel '" + name + "' must be an object");
    std::string reducer = text_member(spec, "reducer", "channel '" + name + "'", false);
    if (!reducer.empty()) c.reducer_name = reducer;
    if (auto init = spec.find("default"); init != spec.end()) c.initial = *init;
    // An append channel starts from its default and adds to it: any other
    // value than a list would be kept as the list's first item.
    if (c.reducer_name == "append" && !c.initial.is_null() && !c.initial.is_array())
      malformed("channel '" + name + "' appends, and its default " + c.initial.dump() +
                " is no list, so it would be kept as the list's first item: give a list ([] to start empty)");
  }
  // An unknown reducer is not malformed: the channel is kept with its reducer_name and an empty
  // reducer, which is how the validator can recognise and name it.
  if (auto fn = graph_.palette.reducers.find(c.reducer_name); fn != graph_.palette.reducers.end())
    c.reducer = fn->second;
  return c;
}

void DefinitionParser::parse_nodes() {
  // Does not go through section(), because here absence is a problem too. An empty object passes
  // this function and yields a graph without nodes.
  const json* nodes = find_member(d_, "nodes");
  if (!nodes) {
    graph_.problems.push_back(DefinitionProblem{"nodes", "needs 'nodes', an object of node specs", json()});
    return;
  }
  if (!nodes->is_object()) {
    graph_.problems.push_back(DefinitionProblem{"nodes", "'nodes' must be an object of node specs", *nodes});
    return;
  }
  for (const auto& [name, spec] : nodes->items())
    piece("nodes." + name, spec, [&] { graph_.nodes.push_back(node_of(name, spec)); });
}

NodeSpec DefinitionParser::node_of(const std::string& name, const json& spec) const {
  // The start and end names stand for the graph's own endpoints in edges, so a node of either name
  // would make those edges ambiguous.
  if (is_reserved(name)) malformed("node name '" + name + "' is reserved");
  if (name.empty()) malformed("node names must not be empty");
  if (!spec.is_object()) malformed("node '" + name + "' must be an object with a string 'type'");
  NodeSpec n;
  n.name = name;
  n.type = text_member(spec, "type", "node '" + name + "'", true);
  if (const json* config = find_member(spec, "config")) {
    if (!config->is_object()) malformed("node '" + name + "': 'config' must be an object");
    n.config = *config;
  }
  // A malformed policy throws out of node_of() as well, so the whole node is left out, not just
  // its policy. An empty object gives a policy made of defaults, whereas an absent one leaves
  // retry_policy unset.
  if (const json* policy = find_member(spec, "retry_policy"))
    n.retry_policy = retry_policy_of(*policy, "node '" + name + "': retry_policy");
  // Recorded instead of refused: a node of unknown type stays in the graph, so edges that name it
  // still find it.
  n.known_type = graph_.palette.node_types.count(n.type) > 0;
  return n;
}

RetryPolicy DefinitionParser::retry_policy_of(const json& spec, const std::string& where) {
  if (!spec.is_object()) malformed(where + " must be an object");
  // Unknown fields are refused so that a misspelling such as "max_retry" is reported instead of
  // quietly leaving the default in force.
  for (const auto& [key, value] : spec.items())
    if (key != "max_retries" && key != "initial_delay_ms" && key != "backoff_multiplier" && key != "max_delay_ms" &&
        key != "jitter_pct")
      malformed(where + " has no field '" + key + "'");
  // Starts from RetryPolicy's own defaults and passes each as the fallback, so a default changed
  // in that struct takes effect here without an edit.
  RetryPolicy p;
  p.max_retries = non_negative_int(spec, "max_retries", p.max_retries, where);
  p.initial_delay_ms = non_negative_int(spec, "initial_delay_ms", p.initial_delay_ms, where);
  p.backoff_multiplier = non_negative_number(spec, "backoff_multiplier", p.backoff_multiplier, where);
  p.max_delay_ms = non_negative_int(spec, "max_delay_ms", p.max_delay_ms, where);
  p.jitter_pct = non_negative_number(spec, "jitter_pct", p.jitter_pct, where);
  return p;
}

void DefinitionParser::parse_edges() {
  const json* edges = section("edges", &json::is_array, "a list");
  if (!edges) return;
  for (std::size_t i = 0; i < edges->size(); ++i) {
    // The path carries the index in the definition, not in graph_.edges. If edges[0] is left out,
    // the next edge is stored first but is still reported as edges[1].
    std::string where = "edges[" + std::to_string(i) + "]";
    piece(where, (*edges)[i], [&] { graph_.edges.push_back(edge_of((*edges)[i], where)); });
  }
}

EdgeSpec DefinitionParser::edge_of(const json& e, const std::string& where) {
  if (!e.is_object()) malformed(where + " must be an object with 'from' and 'to'");
  EdgeSpec edge;
  edge.path = where;
  edge.target = text_member(e, "to", where, true);
  // Both forms end up in `sources`: "a" gives one source, ["a", "b"] gives two and so a barrier,
  // and ["a"] is the same as plain "a". An empty list is refused, since such an edge could never
  // be triggered by a source. Whether the names exist is not checked here.
  const json* from = find_member(e, "from");
  if (!from) malformed(where + " needs 'from'");
  if (from->is_string()) {
    edge.sources.push_back(from->get<std::string>());
  } else if (from->is_array() && !from->empty()) {
    for (const auto& s : *from) {
      if (!s.is_string()) malformed(where + ": 'from' must hold node names");
      edge.sources.push_back(s.get<std::string>());
    }
  } else {
    malformed(where + ": 'from' must be a node name or a non-empty list of them");
  }
  return edge;
}

void DefinitionParser::parse_conditional_edges() {
  const json* conditionals = section("conditional_edges", &json::is_array, "a list");
  if (!conditionals) return;
  for (std::size_t i = 0; i < conditionals->size(); ++i) {
    std::string where = "conditional_edges[" + std::to_string(i) + "]";
    piece(where, (*conditionals)[i],
          [&] { graph_.conditional_edges.push_back(conditional_of((*conditionals)[i], where)); });
  }
}

ConditionalEdgeSpec DefinitionParser::conditional_of(const json& e, const std::string& where) const {
  if (!e.is_object()) malformed(where + " must be an object");
  ConditionalEdgeSpec c;
  c.path = where;
  c.source = text_member(e, "from", where, true);
  c.condition_name = text_member(e, "condition", where, true);
  const json* routes = find_member(e, "routes");
  if (!routes || !routes->is_object()) malformed(where + " needs 'routes', an object of route -> node");
  // One target that is not a string drops the whole conditional edge, as a partial route table
  // would send some keys nowhere. An empty routes object is accepted.
  for (const auto& [key, target] : routes->items()) {
    if (!target.is_string()) malformed(where + ".routes." + key + " must be a node name");
    c.routes[key] = target.get<std::string>();
  }
  std::string fallback = text_member(e, "default", where, false);
  if (!fallback.empty()) c.default_route = fallback;
  if (const json* config = find_member(e, "config")) {
    if (!config->is_object()) malformed(where + ": 'config' must be an object");
    c.config = *config;
  }
  const auto& conditions = graph_.palette.conditions;
  // This condition is built per edge because the channel it reads comes from the edge's config:
  // {"channel": "intent"} reads "intent", and without a string there it reads "route". The
  // palette's entry serves only as the sign that the condition is available; a palette without it
  // leaves the condition unresolved like any unknown name.
  if (c.condition_name == "route_channel" && conditions.count("route_channel")) {
    auto channel = c.config.find("channel");
    c.condition = route_channel_reading(channel != c.config.end() && channel->is_string() ? channel->get<std::string>()
                                                                                          : std::string("route"));
  } else if (auto fn = conditions.find(c.condition_name); fn != conditions.end()) {
    c.condition = fn->second;
  }
  return c;
}

// --- legacy definitions --------------------------------------------------------

std::string legacy_endpoint(const json& v) {
  // Something that is not a string becomes its JSON text, so 5 turns into the name "5" and the
  // upgrade carries on instead of failing.
  if (!v.is_string()) return v.dump();
  std::string s = v.get<std::string>();
  if (s == "START" || s == "__START__") return kStartNode;
  if (s == "END" || s == "__END__") return kEndNode;
  return s;
}

// Accepts a list of names or an object. ["a"] becomes {"a": {}}, {"a": "append"} becomes {"a":
// {"reducer": "append"}}, and specs that are not strings are copied unchanged.
json upgrade_channels(const json& d) {
  json channels = json::object();
  if (auto c = d.find("channels"); c != d.end()) {
    if (c->is_array()) {
      for (const auto& name : *c) channels[legacy_endpoint(name)] = json::object();
    } else if (c->is_object()) {
      for (const auto& [name, spec] : c->items()) channels[name] = spec.is_string() ? json{{"reducer", spec}} : spec;
    }
  }
  return channels;
}

json upgrade_nodes(const json& d) {
  auto n = d.find("nodes");
  if (n == d.end()) return json::object();
  // Nodes not given as a list are handed on untouched, which leaves judging them to compile().
  if (!n->is_array()) return *n;
  json nodes = json::object();
  for (const auto& spec : *n) {
    // The name becomes the key in the strict object, so an entry without one has nowhere to go and
    // the whole upgrade is refused.
    if (!spec.is_object() || !spec.contains("name") || !spec["name"].is_string())
      refuse("legacy node entries need a 'name'");
    json config = spec.contains("config") && spec["config"].is_object() ? spec["config"] : json::object();
    // Settings written beside "name" and "type" move into config. They are applied after the
    // entry's own config and win over it: {"config": {"k": 1}, "k": 2} gives a config with k = 2.
    for (const auto& [key, value] : spec.items())
      if (key != "name" && key != "type" && key != "config") config[key] = value;
    nodes[spec["name"].get<std::string>()] = json{{"type", spec.value("type", std::string())}, {"config", config}};
  }
  return nodes;
}

// A conditional edge in either shape ({"source", "condition", "mapping"} or
// the strict one) in the strict shape; fields it has no place for are kept
// as annotations.
json upgrade_conditional_edge(const json& edge) {
  json c = json::object();
  // The legacy key is looked at first here and for the routes below, so "source" wins over "from"
  // and "mapping" over "routes". For example, a mapping of {"yes": "END"} becomes routes with
  // "yes" leading to kEndNode.
  c["from"] = legacy_endpoint(edge.contains("source") ? edge["source"] : edge.value("from", json()));
  c["condition"] = edge.value("condition", json());
  json routes = json::object();
  const json mapping = edge.contains("mapping") ? edge["mapping"] : edge.value("routes", json::object());
  if (mapping.is_object())
    for (const auto& [key, target] : mapping.items()) routes[key] = legacy_endpoint(target);
  c["routes"] = std::move(routes);
  // A null default is dropped, because legacy_endpoint() would turn it into a route to a node
  // called "null".
  if (auto fallback = edge.find("default"); fallback != edge.end() && !fallback->is_null())
    c["default"] = legacy_endpoint(*fallback);
  if (auto config = edge.find("config"); config != edge.end()) c["config"] = *config;
  for (const auto& [key, value] : edge.items())
    if (key != "source" && key != "from" && key != "condition" && key != "mapping" && key != "routes" &&
        key != "default" && key != "config")
      c["x-upgraded-" + key] = value;
  return c;
}

// Expects an object or a two-item list, which the caller checks. ["a", "END"] becomes an edge from
// "a" to kEndNode.
json upgrade_edge(const json& edge) {
  if (edge.is_array() && edge.size() == 2)
    return json{{"from", legacy_endpoint(edge[0])}, {"to", legacy_endpoint(edge[1])}};
  json e = json::object();
  for (const auto& [key, value] : edge.items()) {
    // A list of sources is copied as a list, since legacy_endpoint() would flatten it into a
    // single name made of its JSON text.
    if (key == "from" || key == "source")
      e["from"] = value.is_array() ? value : json(legacy_endpoint(value));
    else if (key == "to" || key == "target")
      e["to"] = legacy_endpoint(value);
    else
      e["x-upgraded-" + key] = value;
  }
  return e;
}

}  // namespace

// A linear search that returns null when no node matches. The pointer refers into `nodes`, so it
// is valid only until that vector is changed or the graph is destroyed; find_channel() works the
// same way on `channels`.
const NodeSpec* CompiledGraph::find_node(const std::string& node_name) const {
  for (const auto& n : nodes)
    if (n.name == node_name) return &n;
  return nullptr;
}

const ChannelSpec* CompiledGraph::find_channel(const std::string& channel_name) const {
  for (const auto& c : channels)
    if (c.name == channel_name) return &c;
  return nullptr;
}

// A single sign of the old shape is enough, so a definition mixing both shapes counts as legacy.
// The tests look at which keys and containers are present, not at whether their values are usable.
// What upgrade_to_latest() returns for a legacy definition shows none of these signs.
bool GraphCompiler::is_legacy(const json& d) {
  if (!d.is_object()) return false;
  if (d.contains("entry_point") || d.contains("finish_point")) return true;
  if (auto n = d.find("nodes"); n != d.end() && n->is_array()) return true;
  if (auto e = d.find("edges"); e != d.end() && e->is_array())
    for (const auto& edge : *e)
      if (edge.is_array() || (edge.is_object() && (edge.contains("condition") || edge.contains("source")))) return true;
  if (auto c = d.find("conditional_edges"); c != d.end() && c->is_array())
    for (const auto& edge : *c)
      if (edge.is_object() && (edge.contains("source") || edge.contains("mapping"))) return true;
  if (auto c = d.find("channels"); c != d.end() && c->is_array()) return true;
  return false;
}

CompiledGraph GraphCompiler::compile(const json& definition, const NodeContext& ctx) {
  return compile(definition, ctx, Palette::global());
}

CompiledGraph GraphCompiler::compile(const json& d, const NodeContext&, Palette palette) {
  if (!d.is_object()) refuse("must be a JSON object");
  // Checked before parsing, because the strict parser would otherwise report the old shape as a
  // string of unrelated problems instead of naming the one remedy.
  if (is_legacy(d)) refuse("this is a legacy definition; convert it with upgrade_topology() first");
  return DefinitionParser(d, std::move(palette)).parse();
}

json GraphCompiler::upgrade_to_latest(const json& d) {
  if (!d.is_object()) refuse("must be a JSON object");
  if (!is_legacy(d)) {
    // A definition already in the strict shape is copied with its schema_version set and is
    // otherwise unchanged.
    json out = d;
    out["schema_version"] = kTopologySchemaVersion;
    return out;
  }
  json out = json::object();
  out["name"] = d.value("name", json("graph"));
  out["schema_version"] = kTopologySchemaVersion;
  out["channels"] = upgrade_channels(d);
  out["nodes"] = upgrade_nodes(d);

  json edges = json::array();
  json conditionals = json::array();
  // entry_point "a" becomes a plain edge from kStartNode to "a", placed ahead of the listed edges;
  // finish_point is turned into an edge to kEndNode after them.
  if (auto entry = d.find("entry_point"); entry != d.end())
    edges.push_back(json{{"from", kStartNode}, {"to", legacy_endpoint(*entry)}});
  if (auto e = d.find("edges"); e != d.end() && e->is_array())
    for (const auto& edge : *e) {
      // Legacy definitions may mix conditional edges into "edges". They are moved to the
      // conditional list, ahead of those from "conditional_edges" itself.
      if (edge.is_object() && edge.contains("condition"))
        conditionals.push_back(upgrade_conditional_edge(edge));
      else if (edge.is_object() || (edge.is_array() && edge.size() == 2))
        edges.push_back(upgrade_edge(edge));
      else
        out["x-upgraded-edges"].push_back(edge);  // nothing an edge can be made of
    }
  if (auto finish = d.find("finish_point"); finish != d.end())
    edges.push_back(json{{"from", legacy_endpoint(*finish)}, {"to", kEndNode}});
  // Entries that are not objects are kept as they are, so that compile() can report them by index.
  if (auto c = d.find("conditional_edges"); c != d.end() && c->is_array())
    for (const auto& edge : *c) conditionals.push_back(edge.is_object() ? upgrade_conditional_edge(edge) : edge);
  out["edges"] = std::move(edges);
  if (!conditionals.empty()) out["conditional_edges"] = std::move(conditionals);

  // Carries over the fields not handled above. entry_point and finish_point are among them, so
  // besides becoming edges they stay readable under their prefixed names. Skipping "edges" also
  // keeps this loop from overwriting the "x-upgraded-edges" list collected earlier.
  for (const auto& [key, value] : d.items()) {
    if (key == "name" || key == "channels" || key == "nodes" || key == "edges" || key == "conditional_edges" ||
        key == "schema_version")
      continue;
    out["x-upgraded-" + key] = value;
  }
  return out;
}

}  // namespace tarvello::graph
