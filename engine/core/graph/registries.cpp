/*
 * Resolves names to reducers, conditions and node types, and tracks which channel's reducer runs
 * on the current thread. Node types added through add_builtin_node_type land in one mutex-guarded
 * table, which builtin_palette combines with the fixed entries. The process-wide registries fill
 * themselves from that palette on first use; Palette::global copies them, and
 * GraphRegistry::snapshot lays its own entries over one or the other.
 */
#include "engine/core/graph/registries.h"

#include <stdexcept>

#include "engine/core/graph/builtin_nodes.h"
#include "engine/core/graph/errors.h"
#include "sdk/core/fork.h"

#include <mutex>

namespace tarvello::graph {

namespace {
// Points at the string given to ReducingChannel, not at a copy, so that string has to outlive the
// scope object.
thread_local const std::string* current_reducing_channel = nullptr;
thread_local bool current_channel_written = false;
}  // namespace

const std::string* reducing_channel() noexcept { return current_reducing_channel; }
bool reducing_channel_written() noexcept { return current_channel_written; }

// Saves what was set before, so a reducer call nested in another gives the outer channel back when
// it ends. This relies on scopes ending in reverse order on the thread that opened them.
ReducingChannel::ReducingChannel(const std::string& channel, bool written) noexcept
    : outer_(current_reducing_channel), outer_written_(current_channel_written) {
  current_reducing_channel = &channel;
  current_channel_written = written;
}

ReducingChannel::~ReducingChannel() {
  current_reducing_channel = outer_;
  current_channel_written = outer_written_;
}
namespace {

// A current value that is no list becomes its first item, and a list coming in is spliced, not
// nested: 1 and [2, 3] give [1, 2, 3], null and 5 give [5]. An incoming null is appended as an
// item.
json append_reducer(const json& current, const json& incoming) {
  json out = current.is_array() ? current : (current.is_null() ? json::array() : json::array({current}));
  if (incoming.is_array()) {
    for (const auto& item : incoming) out.push_back(item);
  } else {
    out.push_back(incoming);
  }
  return out;
}

// Only the last message decides; tool calls in earlier ones are ignored. No messages, a last item
// that is no object, or an empty "tool_calls" list all give "done".
std::string has_tool_calls(const GraphState& state) {
  json messages = state.get(kMessagesChannel);
  if (!messages.is_array() || messages.empty()) return "done";
  const json& last = messages.back();
  if (!last.is_object()) return "done";
  auto it = last.find("tool_calls");
  return it != last.end() && it->is_array() && !it->empty() ? "tools" : "done";
}

std::vector<std::string> names_of(const auto& table) {
  std::vector<std::string> names;
  for (const auto& [name, fn] : table) names.push_back(name);
  return names;
}

// A type has an entry in the two write maps only if a function was given for it; lookups read a
// missing entry as no channels.
struct BuiltinExtensions {
  std::mutex mutex;
  std::map<std::string, NodeFactoryFn> types;
  std::map<std::string, json> schemas;
  std::map<std::string, ReduceWritesFn> reduce_writes;
  std::map<std::string, ReduceWritesFn> overwrite_writes;
};

// Lives to the end of the process. Its lock is taken around every fork: a
// child forked while another thread read the table (every compile does)
// would otherwise wait for it for good.
BuiltinExtensions& builtin_extensions() {
  static auto* e = [] {
    auto* made = new BuiltinExtensions;
    ovra::fork::hold_across_fork(made->mutex);
    return made;
  }();
  return *e;
}

}  // namespace

void add_builtin_node_type(const std::string& type, NodeFactoryFn fn, json config_schema, ReduceWritesFn reduce_writes,
                           ReduceWritesFn overwrite_writes) {
  {
    auto& e = builtin_extensions();
    std::lock_guard<std::mutex> lock(e.mutex);
    e.types[type] = fn;
    e.schemas[type] = std::move(config_schema);
    if (reduce_writes) e.reduce_writes[type] = std::move(reduce_writes);
    if (overwrite_writes) e.overwrite_writes[type] = std::move(overwrite_writes);
  }
  // Needed because a factory that already exists took its copy of the table earlier. The lock must
  // be released by now: the first call to instance() builds the factory through builtin_palette,
  // which takes the same non-recursive mutex and would deadlock.
  NodeFactory::instance().register_type(type, std::move(fn));
}

Palette builtin_palette() {
  Palette p;
  p.reducers["overwrite"] = [](const json&, const json& incoming) { return incoming; };
  p.reducers["append"] = &append_reducer;
  p.conditions["has_tool_calls"] = &has_tool_calls;
  // route_channel reads the channel its edge names; the compiler binds it.
  p.conditions["route_channel"] = [](const GraphState& state) {
    json v = state.get("route");
    // A value that is no string selects the branch named by its JSON text: 3 gives "3", true gives
    // "true".
    return v.is_string() ? v.get<std::string>() : v.dump();
  };
  p.node_types[kToolDispatchType] = [](const std::string& name, const json&, const NodeContext& ctx) {
    return make_tool_dispatch_node(name, ctx);
  };
  {
    auto& e = builtin_extensions();
    std::lock_guard<std::mutex> lock(e.mutex);
    for (const auto& [type, fn] : e.types) p.node_types[type] = fn;
  }
  // Subgraphs are built by the engine, which knows the palette to build with.
  p.node_types[kSubgraphType] = [](const std::string&, const json&, const NodeContext&) -> std::unique_ptr<GraphNode> {
    // The entry still makes the type's name known to lookups and the exported schema; only calling
    // its factory fails.
    throw GraphDefinitionError("subgraph nodes are built by the graph engine");
  };
  return p;
}

bool is_builtin_node_type(const std::string& type) {
  if (type == kToolDispatchType || type == kSubgraphType) return true;
  auto& e = builtin_extensions();
  std::lock_guard<std::mutex> lock(e.mutex);
  return e.types.count(type) > 0;
}

ReducerRegistry::ReducerRegistry() {
  // The temporary palette lives until the loop ends, because binding the range to its member
  // extends its lifetime.
  for (auto& [name, fn] : builtin_palette().reducers) table_.put(name, fn);
}
ReducerRegistry& ReducerRegistry::instance() {
  static ReducerRegistry* r = new ReducerRegistry;  // lives to the end of the process
  return *r;
}

ConditionRegistry::ConditionRegistry() {
  for (auto& [name, fn] : builtin_palette().conditions) table_.put(name, fn);
  // These must stay the exact strings has_tool_calls returns.
  specs_.put("has_tool_calls", ConditionSpec{{"done", "tools"}});
}
ConditionRegistry& ConditionRegistry::instance() {
  static ConditionRegistry* r = new ConditionRegistry;
  return *r;
}

NodeFactory::NodeFactory() {
  for (auto& [name, fn] : builtin_palette().node_types) table_.put(name, fn);
}
NodeFactory& NodeFactory::instance() {
  static NodeFactory* f = new NodeFactory;
  return *f;
}

std::unique_ptr<GraphNode> NodeFactory::create(const std::string& type, const std::string& name, const json& config,
                                               const NodeContext& ctx) const {
  // The table hands out a copy of the function, so its lock is not held while the factory runs.
  auto fn = table_.get(type);
  if (!fn) throw GraphDefinitionError("unknown node type '" + type + "' for node '" + name + "'");
  return (*fn)(name, config, ctx);
}

json NodeFactory::config_schema(const std::string& type) const {
  // Separates an unknown type, which throws, from a known one without a schema, which gives null.
  if (!table_.get(type)) throw std::invalid_argument("unknown node type '" + type + "'");
  return builtin_node_config_schema(type);
}

json builtin_node_config_schema(const std::string& type) {
  // Answered here because the subgraph type is a fixed palette entry, with its schema kept outside
  // the extension table.
  if (type == kSubgraphType)
    return json{{"type", "object"},
                {"required", json::array({"definition"})},
                {"properties", {{"definition", {{"type", "object"}}}}}};
  auto& e = builtin_extensions();
  std::lock_guard<std::mutex> lock(e.mutex);
  auto it = e.schemas.find(type);
  return it == e.schemas.end() ? json() : it->second;
}

std::vector<std::string> builtin_reduce_writes(const std::string& type, const json& config) {
  if (type == kToolDispatchType) return {kMessagesChannel};
  ReduceWritesFn fn;
  {
    auto& e = builtin_extensions();
    std::lock_guard<std::mutex> lock(e.mutex);
    auto it = e.reduce_writes.find(type);
    if (it == e.reduce_writes.end()) return {};
    // Copied so that it can be called after the lock is released: a function that itself asked
    // about built-in types would otherwise lock the mutex twice on one thread.
    fn = it->second;
  }
  return fn(config);
}

// The tool dispatch type has no special case here, unlike in builtin_reduce_writes, since its
// messages go through the reducer.
std::vector<std::string> builtin_overwrite_writes(const std::string& type, const json& config) {
  ReduceWritesFn fn;
  {
    auto& e = builtin_extensions();
    std::lock_guard<std::mutex> lock(e.mutex);
    auto it = e.overwrite_writes.find(type);
    if (it == e.overwrite_writes.end()) return {};
    fn = it->second;
  }
  return fn(config);
}

std::unique_ptr<GraphNode> make_added_builtin_node(const std::string& type, const std::string& name, const json& config,
                                                   const NodeContext& ctx) {
  NodeFactoryFn fn;
  {
    auto& e = builtin_extensions();
    std::lock_guard<std::mutex> lock(e.mutex);
    auto it = e.types.find(type);
    if (it == e.types.end()) return nullptr;
    fn = it->second;
  }
  return fn(name, config, ctx);
}

json NodeFactory::node_effects(const std::string& type) const {
  if (!table_.get(type)) throw std::invalid_argument("unknown node type '" + type + "'");
  if (type == kToolDispatchType) return json{{"tools", "calls the node context's tools"}};
  return nullptr;
}

json NodeFactory::export_schema() const { return Palette::global().schema(); }

// The tables are copied one after another, each under its own lock, so a registration made
// meanwhile can appear in one and be absent from another already copied.
Palette Palette::global() {
  Palette p;
  p.node_types = NodeFactory::instance().entries();
  p.reducers = ReducerRegistry::instance().entries();
  p.conditions = ConditionRegistry::instance().entries();
  return p;
}

json Palette::schema() const {
  // The config schemas of the built-in types this palette has.
  auto config_schemas = [this] {
    json out = json::object();
    auto& e = builtin_extensions();
    std::lock_guard<std::mutex> lock(e.mutex);
    // Filtered by name against this palette, so the schema describes no type that the palette
    // lacks.
    for (const auto& [type, schema] : e.schemas)
      if (node_types.count(type)) out[type] = schema;
    return out;
  };
  return json{{"schema_version", 1},
              {"node_types", names_of(node_types)},
              {"reducers", names_of(reducers)},
              {"conditions", names_of(conditions)},
              {"reserved_nodes", json::array({kStartNode, kEndNode})},
              {"node_config_schemas", config_schemas()}};
}

GraphRegistry::GraphRegistry(Fallback fallback) : fallback_(fallback) {}

// An isolated registry still sees types added with add_builtin_node_type, since builtin_palette
// reads them, but not those registered only in the process-wide factory. A reducer registered here
// as "append" replaces the built-in one in this snapshot alone. The result is a copy, so later
// registrations leave it unchanged.
Palette GraphRegistry::snapshot() const {
  Palette p = fallback_ == Fallback::Global ? Palette::global() : builtin_palette();
  for (auto& [name, fn] : types_.copy()) p.node_types[name] = fn;
  for (auto& [name, fn] : reducers_.copy()) p.reducers[name] = fn;
  for (auto& [name, fn] : conditions_.copy()) p.conditions[name] = fn;
  return p;
}

}  // namespace tarvello::graph
