#pragma once
// The program compiler: a program source becomes a bundle of sealed cores and
// a plan, checked against one registry snapshot. JavaScript sources run in the
// sandbox here and only here.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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

class ProgramCompiler;
class SandboxCall;

// A compile under way. A JavaScript source's script runs in a sandbox helper
// process while the caller waits as it likes: in slices, to heed signals, or
// not at all (abandon() ends the script's process at once). finish() then
// checks and seals what the script declared.
class PendingCompile {
 public:
  PendingCompile(PendingCompile&&) noexcept;
  PendingCompile& operator=(PendingCompile&&) noexcept;
  ~PendingCompile();

  // True once the script is over (at once for a source without one).
  bool wait_for(std::chrono::milliseconds timeout);
  // Waits for the script, then throws ProgramCompileError with every finding
  // when any is an error, else returns the bundle.
  ProgramBundle finish();
  void abandon() noexcept;

 private:
  friend class ProgramCompiler;
  PendingCompile(const ProgramCompiler& compiler, ProgramSource source);

  const ProgramCompiler* compiler_;
  ProgramSource source_;
  std::unique_ptr<SandboxCall> script_;
  std::int64_t deadline_ns_ = 0;    // the wall-time limit, a point of monotonic_now_ns()
  std::uint64_t wall_time_ms_ = 0;  // its length
};

class ProgramCompiler {
 public:
  // std::invalid_argument for a configuration with a zero limit or count.
  ProgramCompiler(RegistrySnapshot registry, ProgramCompilerConfig config);

  // Throws ProgramCompileError with every finding when any is an error.
  ProgramBundle compile(const ProgramSource& source) const;
  // The wall-time limit (the configuration's, or a budget's non-zero wall
  // time when smaller) bounds the whole compile: the hand-over of a script to
  // the sandbox, its run, and the checks of what it declared. Past it, the
  // compile fails with a wall_time_limit finding.
  ProgramBundle compile(const ProgramSource& source, const RunBudget& budget) const;
  // The same, with the wait left to the caller.
  PendingCompile start(const ProgramSource& source, const std::optional<RunBudget>& budget) const;
  // The same, the wall time counted from since_ns (a point of
  // monotonic_now_ns(): when the caller's compile began, before it copied
  // the source it moves in here).
  PendingCompile start(ProgramSource source, const std::optional<RunBudget>& budget, std::int64_t since_ns) const;

  const RegistrySnapshot& registry() const noexcept { return registry_; }
  const ProgramCompilerConfig& config() const noexcept { return config_; }
  const std::string& config_digest() const noexcept { return config_digest_; }

 private:
  friend class PendingCompile;
  ProgramBundle seal(const ProgramSource& source, SandboxCall* script, std::int64_t deadline_ns,
                     std::uint64_t wall_time_ms) const;
  RegistrySnapshot registry_;
  ProgramCompilerConfig config_;
  std::string config_digest_;
};

// The installed authoring vocabulary and JavaScript engine, as data.
json javascript_authoring_capability_manifest();

}  // namespace tarvello::program
