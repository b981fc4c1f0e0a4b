#pragma once
// Runs an authoring script in QuickJS under fixed limits and returns the
// program document it declared. The script sees the authoring vocabulary
// (docs/programs.md) and the language's own built-ins, nothing of the host:
// no files, network, processes, clocks or randomness, no module loader.
//
// This runs inside the sandbox helper process (sandbox_helper_main.cpp); the
// compiler reaches it through SandboxCall (sandbox_process.h), which ends the
// helper when a limit passes, whatever the script is doing then.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/base/json.h"
#include "engine/program/diagnostics.h"

namespace tarvello::program {

struct SandboxLimits {
  std::uint64_t memory_bytes = 0;        // heap of the script's runtime
  std::uint64_t stack_bytes = 0;         // native stack the interpreter may use
  std::uint64_t instruction_budget = 0;  // interpreter ticks (branches and calls)
  std::uint64_t wall_time_ms = 0;
  std::uint64_t output_bytes = 0;  // the declared program's JSON text
};

// The limits that a script passes while it runs, named as its diagnostics
// name them.
enum class LimitPassed : std::uint8_t { Memory = 1, Instructions = 2, WallTime = 3, Output = 4 };

// The diagnostic of a limit passed: the same text wherever it is made (in the
// helper, or by the compiler that ended the helper).
ProgramDiagnostic limit_passed_diagnostic(LimitPassed limit, const std::string& source_id, const SandboxLimits& limits);

// Told as the script runs, from the thread that runs it. limit_passed comes
// once, the moment the first limit passes (the script is being stopped, and
// its outcome will name that limit); script_ended comes when the script and
// the reading of what it declared are over within every limit, before the
// runtime is freed. Neither may throw.
class SandboxWatcher {
 public:
  virtual ~SandboxWatcher() = default;
  virtual void limit_passed(LimitPassed limit) noexcept = 0;
  virtual void script_ended() noexcept = 0;
};

struct ScriptRequest {
  std::string source_id;
  std::string text;
  SandboxLimits limits;
  // The wall-time limit as a point of CLOCK_MONOTONIC (nanoseconds), the one
  // clock the compiler and the helper share: whichever of them looks, the
  // limit passes at the same moment.
  std::int64_t deadline_ns = 0;
};

struct ScriptOutcome {
  // The declared program's JSON text ({"cores": [...], "plan": [...]}) when
  // the script succeeded; the compiler parses it.
  std::optional<std::string> program_text;
  std::vector<ProgramDiagnostic> diagnostics;
};

// Runs on a thread of its own with a stack sized for the limits, so the
// caller's stack depth never matters; the call returns when the script ends
// or a limit stops it.
ScriptOutcome run_authoring_script(const ScriptRequest& request, SandboxWatcher* watcher);

// CLOCK_MONOTONIC now, in nanoseconds.
std::int64_t monotonic_now_ns() noexcept;

// The JavaScript engine's name and version, and the authoring vocabulary.
json javascript_authoring_vocabulary();

// "sha256:" and the digest of the engine's pinned source archive.
const char* javascript_engine_build_digest();

}  // namespace tarvello::program
