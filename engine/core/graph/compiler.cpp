#include "engine/core/graph/compiler.h"

#include "engine/core/graph/errors.h"
#include "engine/core/graph/graph_event.h"

namespace tarvello::graph {
namespace {

[[noreturn]] void refuse(const std::string& what) { throw GraphDefinitionError("graph definition: " + what); }

std::string text_member(const json& obj, const char* key, const std::string& where, bool required) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) refuse(where + " needs a string '" + key + "'");
    return {};
  }
  if (!it->is_string()) refuse(where + ": '" + key + "' must be a string");
  return it->get<std::string>();
}

const json* optional_member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

ConditionFn route_channel_reading(std::string channel) {
  return [channel = std::move(channel)](const GraphState& state) {
    json v = state.get(channel);
    return v.is_string() ? v.get<std::string>() : v.dump();
  };
}

bool is_reserved(const std::string& name) { return name == kStartNode || name == kEndNode; }

std::string legacy_endpoint(const json& v) {
  if (!v.is_string()) return v.dump();
  std::string s = v.get<std::string>();
  if (s == "START" || s == "__START__") return kStartNode;
  if (s == "END" || s == "__END__") return kEndNode;
  return s;
}

}  // namespace

const NodeSpec* CompiledGraph::find_node(const std::string& name) const {
  for (const auto& n : nodes)
    if (n.name == name) return &n;
  return nullptr;
}

const ChannelSpec* CompiledGraph::find_channel(const std::string& name) const {
  for (const auto& c : channels)
    if (c.name == name) return &c;
  return nullptr;
}

bool GraphCompiler::is_legacy(const json& d) {
  if (!d.is_object()) return false;
  if (d.contains("entry_point") || d.contains("finish_point")) return true;
  if (auto n = d.find("nodes"); n != d.end() && n->is_array()) return true;
  if (auto e = d.find("edges"); e != d.end() && e->is_array())
    for (const auto& edge : *e)
      if (edge.is_array() || (edge.is_object() && (edge.contains("condition") || edge.contains("source"))))
        return true;
  if (auto c = d.find("channels"); c != d.end() && c->is_array()) return true;
  return false;
}

CompiledGraph GraphCompiler::compile(const json& definition, const NodeContext& ctx) {
  return compile(definition, ctx, Palette::global());
}

CompiledGraph GraphCompiler::compile(const json& d, const NodeContext&, Palette palette) {
  if (!d.is_object()) refuse("must be a JSON object");
  if (is_legacy(d)) refuse("this is a legacy definition; convert it with upgrade_topology() first");
  if (auto v = optional_member(d, "schema_version"); v && !(v->is_number_integer() && *v == kTopologySchemaVersion))
    refuse("unsupported schema_version " + v->dump() + " (expected 1)");

  CompiledGraph g;
  g.definition = d;
  g.name = text_member(d, "name", "graph", false);
  if (g.name.empty()) g.name = "graph";

  if (const json* channels = optional_member(d, "channels")) {
    if (!channels->is_object()) refuse("'channels' must be an object of channel specs");
    for (const auto& [name, spec] : channels->items()) {
      ChannelSpec c;
      c.name = name;
      c.reducer_name = "overwrite";
      if (!spec.is_null()) {
        if (!spec.is_object()) refuse("channel '" + name + "' must be an object");
        std::string reducer = text_member(spec, "reducer", "channel '" + name + "'", false);
        if (!reducer.empty()) c.reducer_name = reducer;
        if (auto init = spec.find("default"); init != spec.end()) c.initial = *init;
      }
      if (auto fn = palette.reducers.find(c.reducer_name); fn != palette.reducers.end()) c.reducer = fn->second;
      g.channels.push_back(std::move(c));
    }
  }

  const json* nodes = optional_member(d, "nodes");
  if (!nodes) refuse("needs 'nodes', an object of node specs");
  if (!nodes->is_object()) refuse("'nodes' must be an object of node specs");
  for (const auto& [name, spec] : nodes->items()) {
    if (is_reserved(name)) refuse("node name '" + name + "' is reserved");
    if (name.empty()) refuse("node names must not be empty");
    if (!spec.is_object()) refuse("node '" + name + "' must be an object with a string 'type'");
    NodeSpec n;
    n.name = name;
    n.type = text_member(spec, "type", "node '" + name + "'", true);
    if (const json* config = optional_member(spec, "config")) {
      if (!config->is_object()) refuse("node '" + name + "': 'config' must be an object");
      n.config = *config;
    }
    n.known_type = palette.node_types.count(n.type) > 0;
    g.nodes.push_back(std::move(n));
  }

  if (const json* edges = optional_member(d, "edges")) {
    if (!edges->is_array()) refuse("'edges' must be a list");
    for (std::size_t i = 0; i < edges->size(); ++i) {
      const json& e = (*edges)[i];
      std::string where = "edges[" + std::to_string(i) + "]";
      if (!e.is_object()) refuse(where + " must be an object with 'from' and 'to'");
      EdgeSpec edge;
      edge.path = where;
      edge.target = text_member(e, "to", where, true);
      const json* from = optional_member(e, "from");
      if (!from) refuse(where + " needs 'from'");
      if (from->is_string()) {
        edge.sources.push_back(from->get<std::string>());
      } else if (from->is_array() && !from->empty()) {
        for (const auto& s : *from) {
          if (!s.is_string()) refuse(where + ": 'from' must hold node names");
          edge.sources.push_back(s.get<std::string>());
        }
      } else {
        refuse(where + ": 'from' must be a node name or a non-empty list of them");
      }
      g.edges.push_back(std::move(edge));
    }
  }

  if (const json* conditionals = optional_member(d, "conditional_edges")) {
    if (!conditionals->is_array()) refuse("'conditional_edges' must be a list");
    for (std::size_t i = 0; i < conditionals->size(); ++i) {
      const json& e = (*conditionals)[i];
      std::string where = "conditional_edges[" + std::to_string(i) + "]";
      if (!e.is_object()) refuse(where + " must be an object");
      ConditionalEdgeSpec c;
      c.path = where;
      c.source = text_member(e, "from", where, true);
      c.condition_name = text_member(e, "condition", where, true);
      const json* routes = optional_member(e, "routes");
      if (!routes || !routes->is_object()) refuse(where + " needs 'routes', an object of route -> node");
      for (const auto& [key, target] : routes->items()) {
        if (!target.is_string()) refuse(where + ".routes." + key + " must be a node name");
        c.routes[key] = target.get<std::string>();
      }
      std::string fallback = text_member(e, "default", where, false);
      if (!fallback.empty()) c.default_route = fallback;
      if (const json* config = optional_member(e, "config")) {
        if (!config->is_object()) refuse(where + ": 'config' must be an object");
        c.config = *config;
      }
      if (c.condition_name == "route_channel" && palette.conditions.count("route_channel")) {
        auto channel = c.config.find("channel");
        c.condition = route_channel_reading(channel != c.config.end() && channel->is_string()
                                                ? channel->get<std::string>()
                                                : std::string("route"));
      } else if (auto fn = palette.conditions.find(c.condition_name); fn != palette.conditions.end()) {
        c.condition = fn->second;
      }
      g.conditional_edges.push_back(std::move(c));
    }
  }
  g.palette = std::move(palette);
  return g;
}

json GraphCompiler::upgrade_to_latest(const json& d) {
  if (!d.is_object()) refuse("must be a JSON object");
  if (!is_legacy(d)) {
    json out = d;
    out["schema_version"] = kTopologySchemaVersion;
    return out;
  }
  json out = json::object();
  out["name"] = d.value("name", std::string("graph"));
  out["schema_version"] = kTopologySchemaVersion;

  json channels = json::object();
  if (auto c = d.find("channels"); c != d.end()) {
    if (c->is_array()) {
      for (const auto& name : *c) channels[legacy_endpoint(name)] = json::object();
    } else if (c->is_object()) {
      for (const auto& [name, spec] : c->items())
        channels[name] = spec.is_string() ? json{{"reducer", spec}} : spec;
    }
  }
  out["channels"] = std::move(channels);

  json nodes = json::object();
  json edges = json::array();
  json conditionals = json::array();
  if (auto n = d.find("nodes"); n != d.end()) {
    if (n->is_array()) {
      for (const auto& spec : *n) {
        if (!spec.is_object() || !spec.contains("name")) refuse("legacy node entries need a 'name'");
        json config = spec.contains("config") && spec["config"].is_object() ? spec["config"] : json::object();
        for (const auto& [key, value] : spec.items())
          if (key != "name" && key != "type" && key != "config") config[key] = value;
        nodes[spec["name"].get<std::string>()] = json{{"type", spec.value("type", std::string())}, {"config", config}};
      }
    } else {
      nodes = *n;
    }
  }
  out["nodes"] = std::move(nodes);

  if (auto entry = d.find("entry_point"); entry != d.end())
    edges.push_back(json{{"from", kStartNode}, {"to", legacy_endpoint(*entry)}});
  if (auto e = d.find("edges"); e != d.end() && e->is_array()) {
    for (const auto& edge : *e) {
      if (edge.is_array() && edge.size() == 2) {
        edges.push_back(json{{"from", legacy_endpoint(edge[0])}, {"to", legacy_endpoint(edge[1])}});
      } else if (edge.is_object() && edge.contains("condition")) {
        json c = json::object();
        c["from"] = legacy_endpoint(edge.contains("source") ? edge["source"] : edge.value("from", json()));
        c["condition"] = edge["condition"];
        json routes = json::object();
        const json& mapping = edge.contains("mapping") ? edge["mapping"] : edge.value("routes", json::object());
        for (const auto& [key, target] : mapping.items()) routes[key] = legacy_endpoint(target);
        c["routes"] = std::move(routes);
        for (const auto& [key, value] : edge.items())
          if (key != "source" && key != "from" && key != "condition" && key != "mapping" && key != "routes")
            c["x-upgraded-" + key] = value;
        conditionals.push_back(std::move(c));
      } else if (edge.is_object()) {
        json e2 = json::object();
        for (const auto& [key, value] : edge.items()) {
          if (key == "from" || key == "source") e2["from"] = legacy_endpoint(value);
          else if (key == "to" || key == "target") e2["to"] = legacy_endpoint(value);
          else e2["x-upgraded-" + key] = value;
        }
        edges.push_back(std::move(e2));
      }
    }
  }
  if (auto finish = d.find("finish_point"); finish != d.end())
    edges.push_back(json{{"from", legacy_endpoint(*finish)}, {"to", kEndNode}});
  if (auto c = d.find("conditional_edges"); c != d.end() && c->is_array())
    for (const auto& edge : *c) conditionals.push_back(edge);
  out["edges"] = std::move(edges);
  if (!conditionals.empty()) out["conditional_edges"] = std::move(conditionals);

  for (const auto& [key, value] : d.items()) {
    if (key == "name" || key == "channels" || key == "nodes" || key == "edges" || key == "conditional_edges" ||
        key == "schema_version")
      continue;
    out["x-upgraded-" + key] = value;
  }
  return out;
}

}  // namespace tarvello::graph
