/*
 * Collects nodes, reducers and conditions and freezes them into a snapshot with a fingerprint. The
 * add methods check each entry and store it in a state the builder owns; build() puts the manifest
 * and its digest into that state and hands it over as shared and const, which leaves the builder
 * spent. The snapshot answers lookups from its tables, and palette(), condition_spec() and
 * config_schema() also cover built-ins. for_each_named_executable stands apart: it walks a
 * definition and reports the names it uses.
 */
#include "engine/program/registry_snapshot.h"

#include <stdexcept>

#include "engine/core/canonical/canonical_json.h"
#include "engine/core/graph/builtin_nodes.h"
#include "engine/program/record_text.h"
#include "sdk/core/enums.h"

// Its JSON names, in the order of its values.
OVRA_ENUM_NAMES(tarvello::program::ExecutableKind, "node", "reducer", "condition")

namespace tarvello::canonical {

template <>
struct RecordTable<program::ExecutableIdentity> {
  using I = program::ExecutableIdentity;
  static constexpr const char* what = "executable identity";
  static constexpr auto fields = std::make_tuple(field("kind", &I::kind), field("name", &I::name));
};

template <>
struct RecordTable<program::ExecutableManifest> {
  using M = program::ExecutableManifest;
  static constexpr const char* what = "executable manifest";
  // These names go into the manifest that build() digests, so renaming, adding or dropping a field
  // changes the fingerprint.
  static constexpr auto fields = std::make_tuple(
      field("kind", &M::kind), field("name", &M::name), field("semantic_version", &M::semantic_version),
      field("implementation_digest", &M::implementation_digest), field("abi_revision", &M::abi_revision),
      field("origin", &M::origin), field("required_capabilities", &M::required_capabilities),
      field("declared_effects", &M::declared_effects), field("depends_on", &M::depends_on),
      field("execution_guarantee", &M::execution_guarantee));
};

}  // namespace tarvello::canonical

namespace tarvello::program {
namespace {

json manifest_json(const ExecutableManifest& m) { return table_json(m); }

std::vector<std::string> names(const auto& table) {
  std::vector<std::string> out;
  for (const auto& [name, value] : table) out.push_back(name);
  return out;
}

// The kind is checked first, since the other messages are worded for the kind being added: a
// reducer manifest given to add_node is refused as "manifest of kind 'reducer' added as a node".
// The callers look for a duplicate in that kind's own table alone, so a node and a reducer may
// share a name, and an entry may take the name of a built-in.
void check_manifest(const ExecutableManifest& m, ExecutableKind kind, bool has_impl, bool duplicate) {
  const std::string what(to_string(kind));
  if (m.kind != kind)
    throw std::invalid_argument("manifest of kind '" + std::string(to_string(m.kind)) + "' added as a " + what);
  if (m.name.empty()) throw std::invalid_argument("a " + what + " needs a name");
  if (!has_impl) throw std::invalid_argument("no " + what + " implementation for '" + m.name + "'");
  if (duplicate) throw std::invalid_argument("duplicate " + what + " '" + m.name + "' in the program registry");
}

// Validated once here so that the canonical writer never fails later.
void check_texts(const ExecutableManifest& m, const json& extra) {
  canonical::write(manifest_json(m));
  canonical::write(extra);
}

}  // namespace

std::string_view to_string(ExecutableKind kind) {
  // An empty name from the lookup becomes "unknown" here, where json_name would throw for a value
  // outside its table.
  std::string_view name = ovra::enum_name(kind);
  return name.empty() ? "unknown" : name;
}

// --- builder

RegistrySnapshotBuilder::RegistrySnapshotBuilder() : state_(std::make_unique<RegistrySnapshot::State>()) {}
RegistrySnapshotBuilder::RegistrySnapshotBuilder(RegistrySnapshotBuilder&&) noexcept = default;
RegistrySnapshotBuilder& RegistrySnapshotBuilder::operator=(RegistrySnapshotBuilder&&) noexcept = default;
RegistrySnapshotBuilder::~RegistrySnapshotBuilder() = default;

void RegistrySnapshotBuilder::add_node(ExecutableManifest manifest, graph::NodeFactoryFn factory, json config_schema,
                                       json effects, IdentityResolver resolve_identity) {
  if (!state_) throw std::logic_error("registry snapshot builder was already built");
  check_manifest(manifest, ExecutableKind::Node, static_cast<bool>(factory), state_->nodes.count(manifest.name) > 0);
  // The checks all come before the first move into the table, so a refused entry leaves the state
  // as it was.
  check_texts(manifest, json::array({config_schema, effects}));
  // The key is copied out first because the manifest is moved in the same call, and the order in
  // which function arguments are evaluated is not fixed.
  std::string name = manifest.name;
  state_->nodes.emplace(std::move(name),
                        RegistrySnapshot::NodeEntry{std::move(manifest), std::move(factory), std::move(config_schema),
                                                    std::move(effects), std::move(resolve_identity)});
}

void RegistrySnapshotBuilder::add_reducer(ExecutableManifest manifest, graph::ReducerFn fn) {
  if (!state_) throw std::logic_error("registry snapshot builder was already built");
  check_manifest(manifest, ExecutableKind::Reducer, static_cast<bool>(fn), state_->reducers.count(manifest.name) > 0);
  check_texts(manifest, nullptr);
  std::string name = manifest.name;
  state_->reducers.emplace(std::move(name), RegistrySnapshot::ReducerEntry{std::move(manifest), std::move(fn)});
}

void RegistrySnapshotBuilder::add_condition(ExecutableManifest manifest, graph::ConditionFn fn,
                                            std::optional<graph::ConditionSpec> spec) {
  if (!state_) throw std::logic_error("registry snapshot builder was already built");
  check_manifest(manifest, ExecutableKind::Condition, static_cast<bool>(fn),
                 state_->conditions.count(manifest.name) > 0);
  check_texts(manifest, spec ? json(spec->branches) : json());
  std::string name = manifest.name;
  state_->conditions.emplace(std::move(name),
                             RegistrySnapshot::ConditionEntry{std::move(manifest), std::move(fn), std::move(spec)});
}

RegistrySnapshot RegistrySnapshotBuilder::build() && {
  if (!state_) throw std::logic_error("registry snapshot builder was already built");
  // From here state_ is null, so a later add or build throws std::logic_error, even if the rest of
  // this function fails.
  auto state = std::move(state_);
  json executables = json::array();
  // Maps are ordered by name and the kinds go in their order, so the manifest
  // (and the fingerprint) does not depend on the order entries were added.
  for (const auto& [name, e] : state->nodes) {
    // The schema and the effects are not in the record table; adding them here makes them part of
    // the fingerprint. The factory and the identity resolver are not written, so a new
    // implementation shows only through manifest fields such as implementation_digest.
    json m = manifest_json(e.manifest);
    m["config_schema"] = e.config_schema;
    m["effects"] = e.effects;
    executables.push_back(std::move(m));
  }
  for (const auto& [name, e] : state->reducers) executables.push_back(manifest_json(e.manifest));
  for (const auto& [name, e] : state->conditions) {
    json m = manifest_json(e.manifest);
    // A condition without a spec gets a null here rather than no member, which keeps it distinct
    // from one whose branch list is empty.
    m["branches"] = e.spec ? json(e.spec->branches) : json();
    executables.push_back(std::move(m));
  }
  // The names of the built-ins are digested too, so the same added entries over a different set of
  // built-ins give a different fingerprint.
  graph::Palette builtins = graph::builtin_palette();
  state->manifest = json{{"schema_version", 1},
                         {"builtins",
                          {{"node_types", names(builtins.node_types)},
                           {"reducers", names(builtins.reducers)},
                           {"conditions", names(builtins.conditions)}}},
                         {"executables", std::move(executables)}};
  // The digest covers the finished manifest, so any change to it must come before this line. The
  // fingerprint is kept beside the manifest, not in it.
  state->fingerprint = canonical::digest_of(state->manifest);
  return RegistrySnapshot(std::shared_ptr<const RegistrySnapshot::State>(std::move(state)));
}

// --- what a definition names

void for_each_named_executable(const json& definition,
                               const std::function<void(ExecutableKind, const std::string&)>& visit) {
  // A worklist, not recursion: nesting depth is the program author's choice.
  std::vector<const json*> pending{&definition};
  // Malformed specs are passed over, not refused: a missing or non-text name is simply not
  // reported. A name used twice is visited twice.
  auto named = [&](ExecutableKind kind, const json& spec, const char* key) {
    if (!spec.is_object()) return;
    auto it = spec.find(key);
    if (it != spec.end() && it->is_string()) visit(kind, it->get<std::string>());
  };
  while (!pending.empty()) {
    // The pointer leads into the caller's definition, not into the vector, so d stays valid after
    // pop_back and while nested definitions are pushed.
    const json& d = *pending.back();
    pending.pop_back();
    if (!d.is_object()) continue;
    if (auto it = d.find("nodes"); it != d.end() && it->is_object())
      for (const auto& [n, spec] : it->items()) {
        named(ExecutableKind::Node, spec, "type");
        // A subgraph node has its own type reported above and then its inner definition queued, to
        // be walked once this one is done. named() skips a non-object spec only for itself, so the
        // test is repeated before value().
        if (!spec.is_object() || spec.value("type", json()) != graph::kSubgraphType) continue;
        if (auto config = spec.find("config"); config != spec.end() && config->is_object())
          if (auto nested = config->find("definition"); nested != config->end()) pending.push_back(&*nested);
      }
    if (auto it = d.find("channels"); it != d.end() && it->is_object())
      for (const auto& [c, spec] : it->items()) named(ExecutableKind::Reducer, spec, "reducer");
    if (auto it = d.find("conditional_edges"); it != d.end() && it->is_array())
      for (const auto& e : *it) named(ExecutableKind::Condition, e, "condition");
  }
}

// --- snapshot

std::string RegistrySnapshot::serialize_canonical() const {
  return canonical::write(json{{"format", "tarvello.program_registry_snapshot/1"},
                               {"fingerprint", state_->fingerprint},
                               {"manifest", state_->manifest}});
}

std::vector<ExecutableIdentity> RegistrySnapshot::identities() const {
  std::vector<ExecutableIdentity> out;
  for (const auto& [name, e] : state_->nodes) out.push_back({ExecutableKind::Node, name});
  for (const auto& [name, e] : state_->reducers) out.push_back({ExecutableKind::Reducer, name});
  for (const auto& [name, e] : state_->conditions) out.push_back({ExecutableKind::Condition, name});
  return out;
}

// Looks only at added entries: the name of a built-in gives nullopt unless an entry was added
// under it.
std::optional<ExecutableManifest> RegistrySnapshot::find(ExecutableKind kind, const std::string& name) const {
  auto lookup = [&](const auto& table) -> std::optional<ExecutableManifest> {
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second.manifest;
  };
  switch (kind) {
    case ExecutableKind::Node: return lookup(state_->nodes);
    case ExecutableKind::Reducer: return lookup(state_->reducers);
    case ExecutableKind::Condition: return lookup(state_->conditions);
  }
  return std::nullopt;
}

graph::Palette RegistrySnapshot::palette() const {
  graph::Palette p = graph::builtin_palette();
  // Added entries are laid over the built-ins, so one with the same name replaces the built-in.
  for (const auto& [name, e] : state_->nodes) p.node_types[name] = e.factory;
  for (const auto& [name, e] : state_->reducers) p.reducers[name] = e.fn;
  for (const auto& [name, e] : state_->conditions) p.conditions[name] = e.fn;
  return p;
}

std::optional<graph::ConditionSpec> RegistrySnapshot::condition_spec(const std::string& name) const {
  auto it = state_->conditions.find(name);
  // An added condition answers for its name even without a spec: one added as has_tool_calls with
  // no spec gives nullopt, not the branches below.
  if (it != state_->conditions.end()) return it->second.spec;
  if (name == "has_tool_calls") return graph::ConditionSpec{{"done", "tools"}};
  return std::nullopt;
}

json RegistrySnapshot::config_schema(const std::string& node_type) const {
  auto it = state_->nodes.find(node_type);
  // An added node type wins over a built-in of the same name, in step with palette().
  return it == state_->nodes.end() ? graph::builtin_node_config_schema(node_type) : it->second.config_schema;
}

}  // namespace tarvello::program
