#pragma once
// The program compiler: a program source becomes a bundle of sealed cores and
// a plan, checked against one registry snapshot. JavaScript sources run in the
// sandbox here and only here.
#include <cstdint>
#include <string>

#include "engine/core/base/json.h"
#include "engine/program/program_bundle.h"
#include "engine/program/program_source.h"
#include "engine/program/program_types.h"
#include "engine/program/registry_snapshot.h"

namespace tarvello::program {

struct ProgramCompilerConfig {
  std::string compiler_build_id;
  // The sandbox's five limits.
  std::uint64_t memory_limit_bytes = 0;
  std::uint64_t stack_limit_bytes = 0;
  std::uint64_t instruction_budget = 0;  // interpreter ticks
  std::uint64_t wall_time_limit_ms = 0;
  std::uint64_t output_limit_bytes = 0;
  std::string config_version;
  // The JavaScript engine a bundle was built with and how; recorded in the
  // configuration digest that every bundle carries.
  std::string javascript_engine_build_digest;
  std::string javascript_engine_build_config;
  std::string profile;
  // Runtimes per compilation and realms per runtime.
  std::uint32_t runtimes_per_compile = 0;
  std::uint32_t realms_per_runtime = 0;
};

class ProgramCompiler {
 public:
  // std::invalid_argument for a configuration with a zero limit or count.
  ProgramCompiler(RegistrySnapshot registry, ProgramCompilerConfig config);

  // Throws ProgramCompileError with every finding when any is an error.
  ProgramBundle compile(const ProgramSource& source) const;
  // A budget's non-zero wall time also bounds the script's run.
  ProgramBundle compile(const ProgramSource& source, const RunBudget& budget) const;

  const RegistrySnapshot& registry() const noexcept { return registry_; }
  const ProgramCompilerConfig& config() const noexcept { return config_; }
  const std::string& config_digest() const noexcept { return config_digest_; }

 private:
  ProgramBundle compile_with(const ProgramSource& source, std::uint64_t wall_time_ms) const;
  RegistrySnapshot registry_;
  ProgramCompilerConfig config_;
  std::string config_digest_;
};

// The installed authoring vocabulary and JavaScript engine, as data.
json javascript_authoring_capability_manifest();

}  // namespace tarvello::program
