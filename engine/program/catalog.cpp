/*
 * Decides which compiled bundles an owner scope may run and keeps track of the active version. Two
 * builders fill a profile and a policy and stamp each with a digest of its content.
 * ProgramCatalog::admit tests a bundle against the profile, the catalog's compiler build and the
 * policy's scope, then keeps bundle, version and policy together. A version must be admitted
 * before it can be activated; activation and rollback share change(), which moves a generation
 * counter per scope so that a stale caller gets a conflict. The catalog, the store and the
 * registry cache each lock their own mutex.
 */
#include "engine/program/catalog.h"

#include <algorithm>
#include <stdexcept>

#include "engine/core/canonical/canonical_json.h"

namespace tarvello::program {
namespace {

// The (kind, name) pairs a bundle's cores name, built-ins excluded.
std::set<ExecutableIdentity> named_executables(const ProgramBundle& bundle) {
  // Built-ins are left out so that a profile need not list them. The result is a set, so an
  // executable named by several cores is reported once.
  graph::Palette builtins = graph::builtin_palette();
  std::set<ExecutableIdentity> out;
  auto add = [&](ExecutableKind kind, const std::string& name) {
    bool builtin = kind == ExecutableKind::Node      ? builtins.node_types.count(name) > 0
                   : kind == ExecutableKind::Reducer ? builtins.reducers.count(name) > 0
                                                     : builtins.conditions.count(name) > 0;
    if (!builtin) out.insert({kind, name});
  };
  for (const auto& core : bundle.sealed_core_definitions()) for_each_named_executable(core.definition, add);
  return out;
}

std::uint64_t clamp_field(std::uint64_t requested, std::uint64_t ceiling) {
  // Zero means no limit, so it must not reach std::min, which would take it for the smallest
  // value. A request of 500 under a ceiling of 200 gives 200, 0 under 200 gives 200, 500 under 0
  // stays 500, and 0 under 0 stays unlimited.
  if (!ceiling) return requested;
  if (!requested) return ceiling;
  return std::min(requested, ceiling);
}

}  // namespace

// --- admission profile

std::vector<std::string> AdmissionProfile::refusals(const ProgramBundle& bundle) const {
  // No test returns early, so the caller gets all the reasons together. An empty allow-list allows
  // nothing: an enforcing profile without a source kind refuses every bundle.
  std::vector<std::string> out;
  if (bundle.registry_fingerprint() != registry_->fingerprint())
    out.push_back("the bundle was compiled against another registry");
  if (!source_kinds_.count(bundle.source_kind()))
    out.push_back("source kind '" + std::string(to_string(bundle.source_kind())) + "' is not allowed");
  // Guarantees are ordered from strong to weak, so a greater value is a weaker one. The compiler
  // relies on the same order when it takes the maximum over a program's executables.
  if (bundle.execution_guarantee() > minimum_guarantee_)
    out.push_back("execution guarantee '" + std::string(to_string(bundle.execution_guarantee())) +
                  "' is weaker than the profile allows");
  if (!effect_modes_.count(EffectMode::Declared)) out.push_back("no effect mode is allowed");
  for (const auto& id : named_executables(bundle))
    if (!executables_.count(id))
      out.push_back(std::string(to_string(id.kind)) + " '" + id.name + "' is not allowed by the admission profile");
  // Audit drops the reasons found here without reporting them. The checks admit() makes itself are
  // added after this call, so they refuse a bundle in either mode.
  if (mode_ == AdmissionMode::Audit) out.clear();
  return out;
}

AdmissionProfileBuilder& AdmissionProfileBuilder::id(std::string v) {
  p_.id_ = std::move(v);
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::semantic_version(std::string v) {
  p_.semantic_version_ = std::move(v);
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::registry(const RegistrySnapshot& v) {
  // The profile gets its own copy, so the caller's snapshot may go away; copies of the profile
  // share this one.
  p_.registry_ = std::make_shared<const RegistrySnapshot>(v);
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::mode(AdmissionMode v) {
  p_.mode_ = v;
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::max_program_schema_version(std::uint32_t v) {
  p_.max_program_schema_version_ = v;
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::minimum_execution_guarantee(ExecutionGuarantee v) {
  p_.minimum_guarantee_ = v;
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::allow_source_kind(SourceKind v) {
  p_.source_kinds_.insert(v);
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::allow_effect_mode(EffectMode v) {
  p_.effect_modes_.insert(v);
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::allow_executable(ExecutableIdentity v) {
  p_.executables_.insert(std::move(v));
  return *this;
}

AdmissionProfile AdmissionProfileBuilder::build() {
  // refusals() and registry() dereference the registry pointer without a test, so a profile must
  // not leave here without one.
  if (p_.id_.empty() || !p_.registry_) throw std::invalid_argument("an admission profile needs an id and a registry");
  // Starting from an array makes an empty set enter the digest as [] and not as null.
  json executables = json::array();
  for (const auto& e : p_.executables_) executables.push_back({std::string(to_string(e.kind)), e.name});
  json kinds = json::array();
  for (auto k : p_.source_kinds_) kinds.push_back(to_string(k));
  // The sets iterate in sorted order, so the order of the allow calls does not change the digest.
  // The mode enters as its number, so renumbering AdmissionMode would change the digests. The
  // effect modes enter as a count, which identifies the set only while EffectMode has a single
  // enumerator.
  p_.hash_ = canonical::digest_of(json{{"id", p_.id_},
                                       {"semantic_version", p_.semantic_version_},
                                       {"registry", p_.registry_->fingerprint()},
                                       {"mode", static_cast<int>(p_.mode_)},
                                       {"max_program_schema_version", p_.max_program_schema_version_},
                                       {"minimum_execution_guarantee", to_string(p_.minimum_guarantee_)},
                                       {"source_kinds", std::move(kinds)},
                                       {"effect_modes", p_.effect_modes_.size()},
                                       {"executables", std::move(executables)}});
  return p_;
}

// --- policy snapshot

RunBudget PolicySnapshot::clamp(const RunBudget& r) const {
  const BudgetLimits& c = ceiling_;
  RunBudget b;
  b.wall_time_ms = clamp_field(r.wall_time_ms, c.wall_time_ms);
  b.model_tokens = clamp_field(r.model_tokens, c.model_tokens);
  b.monetary_microunits = clamp_field(r.monetary_microunits, c.monetary_microunits);
  // clamp_field works in 64 bits but returns one of its two arguments, so the cast back loses
  // nothing when both were 32-bit values.
  b.max_concurrency = static_cast<std::uint32_t>(clamp_field(r.max_concurrency, c.max_concurrency));
  b.max_program_operations = clamp_field(r.max_program_operations, c.max_program_operations);
  b.max_core_steps = clamp_field(r.max_core_steps, c.max_core_steps);
  b.max_dynamic_compiles = clamp_field(r.max_dynamic_compiles, c.max_dynamic_compiles);
  b.max_child_depth = static_cast<std::uint32_t>(clamp_field(r.max_child_depth, c.max_child_depth));
  b.max_total_children = clamp_field(r.max_total_children, c.max_total_children);
  return b;
}

PolicySnapshotBuilder& PolicySnapshotBuilder::id(std::string v) {
  p_.id_ = std::move(v);
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::semantic_version(std::string v) {
  p_.semantic_version_ = std::move(v);
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::owner_scope(std::string v) {
  p_.owner_scope_ = std::move(v);
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::admission_profile(const AdmissionProfile& v) {
  // Only the hash is kept, and build() is what fills it in, so the profile passed here must be a
  // built one.
  p_.profile_hash_ = v.hash();
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::budget_ceiling(BudgetLimits v) {
  p_.ceiling_ = v;
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::minimum_execution_guarantee(ExecutionGuarantee v) {
  p_.minimum_guarantee_ = v;
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::allow_capability(std::string v) {
  p_.capabilities_.insert(std::move(v));
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::allow_effect(std::string v) {
  p_.effects_.insert(std::move(v));
  return *this;
}

PolicySnapshot PolicySnapshotBuilder::build() {
  const BudgetLimits& c = p_.ceiling_;
  // The ceiling goes in as a bare list in which position alone tells the fields apart, so adding
  // or reordering entries changes the hash of every policy.
  p_.hash_ = canonical::digest_of(
      json{{"id", p_.id_},
           {"semantic_version", p_.semantic_version_},
           {"owner_scope", p_.owner_scope_},
           {"admission_profile", p_.profile_hash_},
           {"budget_ceiling",
            {c.wall_time_ms, c.model_tokens, c.monetary_microunits, c.max_concurrency, c.max_program_operations,
             c.max_core_steps, c.max_dynamic_compiles, c.max_child_depth, c.max_total_children}},
           {"minimum_execution_guarantee", to_string(p_.minimum_guarantee_)},
           {"capabilities", p_.capabilities_},
           {"effects", p_.effects_}});
  return p_;
}

// --- stores

void InMemoryProgramStore::put(const ProgramBundle& bundle) {
  std::lock_guard lock(mutex_);
  // Putting a bundle under an id already present replaces the stored one, so admitting the same
  // bundle again leaves one entry.
  bundles_.insert_or_assign(bundle.id(), bundle);
}

std::optional<ProgramBundle> InMemoryProgramStore::get(const std::string& bundle_id) const {
  std::lock_guard lock(mutex_);
  auto it = bundles_.find(bundle_id);
  if (it == bundles_.end()) return std::nullopt;
  // Returns a copy made under the lock, so a later put cannot change what the caller holds.
  return it->second;
}

std::shared_ptr<graph::GraphRegistry> EngineGenerationCache::registry_for(const RegistrySnapshot& snapshot) {
  // The lock is held while the registry is built, so two threads asking for the same fingerprint
  // get the same object and only one builds it.
  std::lock_guard lock(mutex_);
  auto& slot = registries_[snapshot.fingerprint()];
  if (!slot) {
    auto registry = std::make_shared<graph::GraphRegistry>(graph::GraphRegistry::Fallback::Isolated);
    graph::Palette palette = snapshot.palette();
    for (auto& [name, fn] : palette.node_types) registry->register_type(name, fn);
    for (auto& [name, fn] : palette.reducers) registry->register_reducer(name, fn);
    for (auto& [name, fn] : palette.conditions) registry->register_condition(name, fn);
    // The slot is filled last: if a registration throws, it stays empty and the next call builds
    // again instead of handing out a half-filled registry.
    slot = std::move(registry);
  }
  return slot;
}

// --- catalog

ProgramCatalog::ProgramCatalog(CatalogConfig config) : config_(std::move(config)) {
  // Later calls dereference these pointers without a test. The check reads config_, since the
  // parameter has been moved from.
  if (!config_.program_store || !config_.registry || !config_.generation_cache)
    throw std::invalid_argument("a program catalog needs a program store, a registry and a generation cache");
}

ProgramVersion ProgramCatalog::admit(const ProgramBundle& bundle, const ProgramAdmission& admission) {
  // All refusals are gathered before the lock is taken or anything is stored, so a refused bundle
  // leaves the catalog as it was.
  std::vector<std::string> refusals = admission.admission_profile.refusals(bundle);
  if (bundle.compiler_build_id() != config_.compiler_build_id)
    refusals.push_back("the bundle was built by compiler '" + bundle.compiler_build_id() + "'");
  if (admission.policy_snapshot.owner_scope() != admission.owner_scope)
    refusals.push_back("the policy snapshot belongs to another owner scope");
  if (!refusals.empty()) {
    std::string text = "Program admission refused";
    for (const auto& r : refusals) text += "\n" + r;
    throw std::invalid_argument(text);
  }
  std::lock_guard lock(mutex_);
  ProgramVersion version(bundle.id(), admission.owner_scope, bundle.execution_guarantee(),
                         config_.registry->fingerprint(), ++sequence_);
  // The bundle is stored before the version is recorded, so if put throws, no version is listed
  // for a bundle the store lacks. The store's mutex is taken inside the catalog's; code that takes
  // both must keep that order.
  config_.program_store->put(bundle);
  versions_.emplace(version.id(), Admitted{version, bundle, admission.policy_snapshot});
  return version;
}

ProgramCatalog::Admitted ProgramCatalog::admitted(std::string_view owner_scope, std::string_view version_id) const {
  std::lock_guard lock(mutex_);
  auto it = versions_.find(version_id);
  // A version of another scope gives the same error as one that does not exist, so the message
  // does not tell the two apart.
  if (it == versions_.end() || it->second.version.ownership_scope() != owner_scope)
    throw std::invalid_argument("unknown program version '" + std::string(version_id) + "' for owner scope '" +
                                std::string(owner_scope) + "'");
  return it->second;
}

ProgramActivationResult ProgramCatalog::activate(std::string_view owner_scope, std::string_view version_id,
                                                 std::uint64_t expected_generation) {
  return change(owner_scope, version_id, expected_generation, false);
}

ProgramActivationResult ProgramCatalog::rollback(std::string_view owner_scope, std::string_view version_id,
                                                 std::uint64_t expected_generation) {
  return change(owner_scope, version_id, expected_generation, true);
}

ProgramActivationResult ProgramCatalog::change(std::string_view owner_scope, std::string_view version_id,
                                               std::uint64_t expected_generation, bool rollback) {
  // admitted() takes mutex_ itself, and std::mutex is not recursive, so this call must come before
  // the lock below. Versions are not removed once admitted, so the copy stays valid in between.
  Admitted target = admitted(owner_scope, version_id);
  std::lock_guard lock(mutex_);
  Scope& scope = scopes_[std::string(owner_scope)];
  // This test comes before the generation test, so a caller that repeats a successful activation
  // with its old generation gets AlreadyPresent and not Conflict.
  if (scope.active && scope.active->active_version_id() == version_id) return ProgramActivationResult::AlreadyPresent;
  // A new scope is at generation 0. Activating A with 0 gives 1, activating B with 1 gives 2, and
  // another caller still passing 1 for A gets Conflict.
  if (expected_generation != scope.generation) return ProgramActivationResult::Conflict;
  // Rollback accepts only versions in this scope's history, whereas activate() takes any version
  // the scope admitted.
  if (rollback && std::find(scope.history.begin(), scope.history.end(), version_id) == scope.history.end())
    throw std::invalid_argument("version '" + std::string(version_id) + "' was never active: nothing to roll back to");
  ++scope.generation;
  scope.active.emplace(std::string(owner_scope), std::string(version_id), scope.generation, target.policy.hash());
  // A rollback is appended too, so A, then B, then back to A leaves A, B, A, and the generation
  // still goes up.
  scope.history.emplace_back(version_id);
  return ProgramActivationResult::Activated;
}

std::optional<ProgramActivation> ProgramCatalog::activation(std::string_view owner_scope) const {
  std::lock_guard lock(mutex_);
  auto it = scopes_.find(owner_scope);
  if (it == scopes_.end()) return std::nullopt;
  // A scope whose first change failed has an entry but no activation, so it too yields nullopt.
  return it->second.active;
}

std::shared_ptr<graph::GraphRegistry> ProgramCatalog::graph_registry() const {
  return config_.generation_cache->registry_for(*config_.registry);
}

}  // namespace tarvello::program
