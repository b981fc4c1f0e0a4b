#pragma once
// Named reducers, conditions and node types. Three process-wide registries
// serve graphs compiled without a GraphRegistry; a GraphRegistry serves the
// engines compiled from it, optionally falling back to the process-wide ones.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/core/graph/conditional_edge.h"
#include "engine/core/graph/graph_node.h"
#include "engine/core/graph/graph_state.h"
#include "engine/core/graph/node_context.h"
#include "engine/core/base/json.h"

namespace tarvello::graph {

using ReducerFn = std::function<json(const json& current, const json& incoming)>;

// The channel whose reducer runs on this thread, or null outside a reducer
// call: a reducer's error can then name the channel it was merging into.
const std::string* reducing_channel() noexcept;
// Whether that channel's value was left by a write of the run (or of an
// earlier one), not the value it was declared with: a reducer handed None
// can then be told whether the channel never had a value or was set to None.
bool reducing_channel_written() noexcept;

class ReducingChannel {
 public:
  explicit ReducingChannel(const std::string& channel, bool written = false) noexcept;
  ~ReducingChannel();
  ReducingChannel(const ReducingChannel&) = delete;
  ReducingChannel& operator=(const ReducingChannel&) = delete;

 private:
  const std::string* outer_;
  bool outer_written_;
};
using NodeFactoryFn =
    std::function<std::unique_ptr<GraphNode>(const std::string& name, const json& config, const NodeContext& ctx)>;

// A name-to-function table, safe for concurrent readers and writers. A second
// registration of a name replaces the first.
template <class Fn>
class NamedTable {
 public:
  void put(const std::string& name, Fn fn) {
    std::unique_lock lock(mutex_);
    entries_[name] = std::move(fn);
  }
  std::optional<Fn> get(const std::string& name) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, Fn> copy() const {
    std::shared_lock lock(mutex_);
    return entries_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, Fn> entries_;
};

class ReducerRegistry {
 public:
  static ReducerRegistry& instance();
  void register_reducer(const std::string& name, ReducerFn fn) { table_.put(name, std::move(fn)); }
  std::optional<ReducerFn> get(const std::string& name) const { return table_.get(name); }
  std::map<std::string, ReducerFn> entries() const { return table_.copy(); }

 private:
  ReducerRegistry();
  NamedTable<ReducerFn> table_;
};

// What a condition declares about itself: the branch names it can return.
struct ConditionSpec {
  std::vector<std::string> branches;
};

class ConditionRegistry {
 public:
  static ConditionRegistry& instance();
  void register_condition(const std::string& name, ConditionFn fn) { table_.put(name, std::move(fn)); }
  std::optional<ConditionFn> get(const std::string& name) const { return table_.get(name); }
  std::map<std::string, ConditionFn> entries() const { return table_.copy(); }
  // Only built-ins declare their branches; registrations supply none.
  std::optional<ConditionSpec> condition_spec(const std::string& name) const { return specs_.get(name); }

 private:
  ConditionRegistry();
  NamedTable<ConditionFn> table_;
  NamedTable<ConditionSpec> specs_;
};

class NodeFactory {
 public:
  static NodeFactory& instance();
  void register_type(const std::string& type, NodeFactoryFn fn) { table_.put(type, std::move(fn)); }
  std::optional<NodeFactoryFn> get(const std::string& type) const { return table_.get(type); }
  std::map<std::string, NodeFactoryFn> entries() const { return table_.copy(); }
  // Throws GraphDefinitionError for an unknown type.
  std::unique_ptr<GraphNode> create(const std::string& type, const std::string& name, const json& config,
                                    const NodeContext& ctx) const;
  // What a node type declares about its configuration and its effects; null
  // when it declares nothing (registrations supply neither). Both throw
  // std::invalid_argument for an unknown type.
  json config_schema(const std::string& type) const;
  json node_effects(const std::string& type) const;
  // The topology schema with the node types, reducers and conditions known
  // process-wide.
  json export_schema() const;

 private:
  NodeFactory();
  NamedTable<NodeFactoryFn> table_;
};

// What a compilation resolves names against: a frozen copy of the tables.
struct Palette {
  std::map<std::string, NodeFactoryFn> node_types;
  std::map<std::string, ReducerFn> reducers;
  std::map<std::string, ConditionFn> conditions;

  // The process-wide registries as they are now.
  static Palette global();
  json schema() const;
};

class GraphRegistry {
 public:
  enum class Fallback : int { Isolated = 0, Global = 1 };

  explicit GraphRegistry(Fallback fallback = Fallback::Isolated);

  void register_type(const std::string& type, NodeFactoryFn fn) { types_.put(type, std::move(fn)); }
  void register_reducer(const std::string& name, ReducerFn fn) { reducers_.put(name, std::move(fn)); }
  void register_condition(const std::string& name, ConditionFn fn) { conditions_.put(name, std::move(fn)); }
  Fallback fallback() const noexcept { return fallback_; }

  // Built-ins, then (with fallback) the process-wide entries, then this
  // registry's own: later layers win.
  Palette snapshot() const;
  json export_effective_schema() const { return snapshot().schema(); }

 private:
  Fallback fallback_;
  NamedTable<NodeFactoryFn> types_;
  NamedTable<ReducerFn> reducers_;
  NamedTable<ConditionFn> conditions_;
};

// The built-in entries every palette starts from.
Palette builtin_palette();
// True for the name of a node type every palette starts with (tool_dispatch,
// subgraph, and those a library above the core supplies, such as llm_call).
bool is_builtin_node_type(const std::string& type);
// What a built-in node type declares about its configuration; null for other types.
json builtin_node_config_schema(const std::string& type);

// A built-in node type that a library above the core supplies (the provider
// nodes), with the JSON schema of its config for the exported schema. Joins
// every palette made afterwards and the process-wide factory.
// reduce_writes, when given, names the channels a node of the type writes
// through their reducer, from its config (for the validator).
using ReduceWritesFn = std::function<std::vector<std::string>(const json& config)>;
// overwrite_writes, likewise, the channels it writes with OVERWRITE.
void add_builtin_node_type(const std::string& type, NodeFactoryFn fn, json config_schema,
                           ReduceWritesFn reduce_writes = {}, ReduceWritesFn overwrite_writes = {});
// The channels a node of a built-in type writes through their reducer; empty
// for other types (what a registered node writes is not known before it runs).
std::vector<std::string> builtin_reduce_writes(const std::string& type, const json& config);
// The channels a node of a built-in type writes with OVERWRITE.
std::vector<std::string> builtin_overwrite_writes(const std::string& type, const json& config);
// A node of a type added with add_builtin_node_type, built as compile would
// build it, so that its factory's checks of the config run (a bad config
// throws GraphDefinitionError); null for every other type.
std::unique_ptr<GraphNode> make_added_builtin_node(const std::string& type, const std::string& name, const json& config,
                                                   const NodeContext& ctx);

}  // namespace tarvello::graph
