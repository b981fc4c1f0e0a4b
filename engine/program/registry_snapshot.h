#pragma once
// The sealed registry a program compiles and runs against: every node type,
// reducer and condition a program may name, each with its manifest, frozen at
// build(). Later registrations in the process-wide registries do not reach a
// snapshot: its reducers and conditions are the function objects taken when
// they were added. Node types are created through the process-wide factory
// (a Python node type's factory is looked up by name at creation time).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/graph/registries.h"
#include "engine/core/base/json.h"
#include "engine/program/program_types.h"

namespace tarvello::program {

enum class ExecutableKind : std::int32_t { Node = 0, Reducer = 1, Condition = 2 };

std::string_view to_string(ExecutableKind kind);

struct ExecutableIdentity {
  ExecutableKind kind = ExecutableKind::Node;
  std::string name;
  auto operator<=>(const ExecutableIdentity&) const = default;
};

struct ExecutableManifest {
  ExecutableKind kind = ExecutableKind::Node;
  std::string name;
  std::string semantic_version;
  std::string implementation_digest;
  std::uint64_t abi_revision = 0;
  std::string origin;
  std::vector<std::string> required_capabilities;
  std::vector<std::string> declared_effects;
  std::vector<ExecutableIdentity> depends_on;
  ExecutionGuarantee execution_guarantee = ExecutionGuarantee::Strict;
};

// Calls visit(kind, name) for every node type, reducer and condition a graph
// definition names, at any depth: the definitions of its subgraph nodes
// (config.definition) are walked too, and theirs, and so on. Built-ins are
// named like any other; malformed pieces are skipped.
void for_each_named_executable(const json& definition,
                               const std::function<void(ExecutableKind, const std::string&)>& visit);

// Derives the identity a node instance runs under from its configuration
// (for node types whose behaviour depends on it); empty means the type's own.
using IdentityResolver = std::function<std::string(const json& config)>;

class RegistrySnapshot {
 public:
  const std::string& fingerprint() const noexcept { return state_->fingerprint; }
  const json& manifest() const noexcept { return state_->manifest; }
  std::string serialize_canonical() const;

  // The added executables, ordered by (kind, name).
  std::vector<ExecutableIdentity> identities() const;
  std::optional<ExecutableManifest> find(ExecutableKind kind, const std::string& name) const;

  // What a graph compiled for a program resolves names against: the engine's
  // built-ins, then the snapshot's entries.
  graph::Palette palette() const;
  std::optional<graph::ConditionSpec> condition_spec(const std::string& name) const;
  // The schema a node type declares (a built-in's own when the snapshot has no entry); null for none.
  json config_schema(const std::string& node_type) const;

 private:
  friend class RegistrySnapshotBuilder;
  struct NodeEntry {
    ExecutableManifest manifest;
    graph::NodeFactoryFn factory;
    json config_schema;
    json effects;
    IdentityResolver resolve_identity;
  };
  struct ReducerEntry {
    ExecutableManifest manifest;
    graph::ReducerFn fn;
  };
  struct ConditionEntry {
    ExecutableManifest manifest;
    graph::ConditionFn fn;
    std::optional<graph::ConditionSpec> spec;
  };
  // Shared and immutable: copies of a snapshot are cheap and alike.
  struct State {
    std::map<std::string, NodeEntry> nodes;
    std::map<std::string, ReducerEntry> reducers;
    std::map<std::string, ConditionEntry> conditions;
    json manifest;
    std::string fingerprint;
  };
  explicit RegistrySnapshot(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

class RegistrySnapshotBuilder {
 public:
  RegistrySnapshotBuilder();
  RegistrySnapshotBuilder(RegistrySnapshotBuilder&&) noexcept;
  RegistrySnapshotBuilder& operator=(RegistrySnapshotBuilder&&) noexcept;
  ~RegistrySnapshotBuilder();

  // Each throws std::invalid_argument for an empty name, a manifest of another
  // kind, a missing implementation, or a (kind, name) already added.
  void add_node(ExecutableManifest manifest, graph::NodeFactoryFn factory, json config_schema, json effects,
                IdentityResolver resolve_identity);
  void add_reducer(ExecutableManifest manifest, graph::ReducerFn fn);
  void add_condition(ExecutableManifest manifest, graph::ConditionFn fn, std::optional<graph::ConditionSpec> spec);

  RegistrySnapshot build() &&;

 private:
  std::unique_ptr<RegistrySnapshot::State> state_;
};

}  // namespace tarvello::program
