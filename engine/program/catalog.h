#pragma once
// Admission and activation: which bundles an owner scope may run (admission
// profile and policy snapshot), the versions admitted, and which one is
// active, changed only by a caller that names the current generation.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/core/graph/registries.h"
#include "engine/program/program_bundle.h"
#include "engine/program/program_run_records.h"
#include "engine/program/program_version.h"
#include "engine/program/registry_snapshot.h"

namespace tarvello::program {

// Enforce refuses a bundle that breaks the profile; Audit admits it anyway.
enum class AdmissionMode : std::uint8_t { Enforce = 0, Audit = 1 };
// How a program's effects are governed: only effects its executables declare.
enum class EffectMode : std::uint8_t { Declared = 0 };

class AdmissionProfile {
 public:
  const std::string& id() const noexcept { return id_; }
  const std::string& hash() const noexcept { return hash_; }
  // The reasons the bundle is refused; empty when it is admitted.
  std::vector<std::string> refusals(const ProgramBundle& bundle) const;
  const RegistrySnapshot& registry() const { return *registry_; }

 private:
  friend class AdmissionProfileBuilder;
  std::string id_, semantic_version_;
  std::shared_ptr<const RegistrySnapshot> registry_;
  AdmissionMode mode_ = AdmissionMode::Enforce;
  std::uint32_t max_program_schema_version_ = 0;
  ExecutionGuarantee minimum_guarantee_ = ExecutionGuarantee::Strict;
  std::set<SourceKind> source_kinds_;
  std::set<EffectMode> effect_modes_;
  std::set<ExecutableIdentity> executables_;
  std::string hash_;
};

class AdmissionProfileBuilder {
 public:
  AdmissionProfileBuilder& id(std::string v);
  AdmissionProfileBuilder& semantic_version(std::string v);
  AdmissionProfileBuilder& registry(const RegistrySnapshot& v);
  AdmissionProfileBuilder& mode(AdmissionMode v);
  AdmissionProfileBuilder& max_program_schema_version(std::uint32_t v);
  AdmissionProfileBuilder& minimum_execution_guarantee(ExecutionGuarantee v);
  AdmissionProfileBuilder& allow_source_kind(SourceKind v);
  AdmissionProfileBuilder& allow_effect_mode(EffectMode v);
  AdmissionProfileBuilder& allow_executable(ExecutableIdentity v);
  AdmissionProfile build();  // std::invalid_argument without an id or a registry

 private:
  AdmissionProfile p_;
};

struct BudgetLimits {
  std::uint64_t wall_time_ms = 0;
  std::uint64_t model_tokens = 0;
  std::uint64_t monetary_microunits = 0;
  std::uint32_t max_concurrency = 0;
  std::uint64_t max_program_operations = 0;
  std::uint64_t max_core_steps = 0;
  std::uint32_t max_dynamic_compiles = 0;
  std::uint32_t max_child_depth = 0;
  std::uint64_t max_total_children = 0;
};

class PolicySnapshot {
 public:
  const std::string& hash() const noexcept { return hash_; }
  const std::string& owner_scope() const noexcept { return owner_scope_; }
  const BudgetLimits& budget_ceiling() const noexcept { return ceiling_; }
  // The budget a run gets: each field the smaller of the request and the
  // ceiling, a zero meaning "no limit" on either side.
  RunBudget clamp(const RunBudget& requested) const;

 private:
  friend class PolicySnapshotBuilder;
  std::string id_, semantic_version_, owner_scope_, profile_hash_;
  BudgetLimits ceiling_;
  ExecutionGuarantee minimum_guarantee_ = ExecutionGuarantee::Strict;
  std::set<std::string> capabilities_, effects_;
  std::string hash_;
};

class PolicySnapshotBuilder {
 public:
  PolicySnapshotBuilder& id(std::string v);
  PolicySnapshotBuilder& semantic_version(std::string v);
  PolicySnapshotBuilder& owner_scope(std::string v);
  PolicySnapshotBuilder& admission_profile(const AdmissionProfile& v);
  PolicySnapshotBuilder& budget_ceiling(BudgetLimits v);
  PolicySnapshotBuilder& minimum_execution_guarantee(ExecutionGuarantee v);
  PolicySnapshotBuilder& allow_capability(std::string v);
  PolicySnapshotBuilder& allow_effect(std::string v);
  PolicySnapshot build();

 private:
  PolicySnapshot p_;
};

// Admitted bundles by id.
class InMemoryProgramStore {
 public:
  void put(const ProgramBundle& bundle);
  std::optional<ProgramBundle> get(const std::string& bundle_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ProgramBundle> bundles_;
};

// The graph registry a snapshot's cores are built with, made once per
// registry fingerprint.
class EngineGenerationCache {
 public:
  std::shared_ptr<graph::GraphRegistry> registry_for(const RegistrySnapshot& snapshot);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<graph::GraphRegistry>> registries_;
};

struct CatalogConfig {
  std::shared_ptr<InMemoryProgramStore> program_store;
  std::shared_ptr<const RegistrySnapshot> registry;
  std::shared_ptr<EngineGenerationCache> generation_cache;
  std::string compiler_build_id;
};

struct ProgramAdmission {
  std::string owner_scope;
  AdmissionProfile admission_profile;
  PolicySnapshot policy_snapshot;
  std::vector<std::string> attestations;
};

class ProgramCatalog {
 public:
  explicit ProgramCatalog(CatalogConfig config);

  // std::invalid_argument when the admission refuses the bundle.
  ProgramVersion admit(const ProgramBundle& bundle, const ProgramAdmission& admission);
  ProgramActivationResult activate(std::string_view owner_scope, std::string_view version_id,
                                   std::uint64_t expected_generation);
  // Makes an earlier active version active again.
  ProgramActivationResult rollback(std::string_view owner_scope, std::string_view version_id,
                                   std::uint64_t expected_generation);
  std::optional<ProgramActivation> activation(std::string_view owner_scope) const;

  struct Admitted {
    ProgramVersion version;
    ProgramBundle bundle;
    PolicySnapshot policy;
  };
  // std::invalid_argument for a version the scope never admitted.
  Admitted admitted(std::string_view owner_scope, std::string_view version_id) const;
  std::shared_ptr<graph::GraphRegistry> graph_registry() const;

 private:
  struct Scope {
    std::uint64_t generation = 0;
    std::optional<ProgramActivation> active;
    std::vector<std::string> history;  // versions that were active, oldest first
  };
  ProgramActivationResult change(std::string_view owner_scope, std::string_view version_id,
                                 std::uint64_t expected_generation, bool rollback);

  CatalogConfig config_;
  mutable std::mutex mutex_;
  std::uint64_t sequence_ = 0;
  std::map<std::string, Admitted, std::less<>> versions_;
  std::map<std::string, Scope, std::less<>> scopes_;
};

}  // namespace tarvello::program
