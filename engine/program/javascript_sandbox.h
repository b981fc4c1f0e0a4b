#pragma once
// Runs an authoring script in QuickJS under fixed limits and returns the
// program document it declared. The script sees the authoring vocabulary
// (docs/programs.md) and the language's own built-ins, nothing of the host:
// no files, network, processes, clocks or randomness, no module loader.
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

struct ScriptOutcome {
  std::optional<json> program;  // {"cores": [...], "plan": [...]} when the script succeeded
  std::vector<ProgramDiagnostic> diagnostics;
};

// Runs on a thread of its own with a stack sized for the limits, so the
// caller's stack depth never matters; the call returns when the script ends
// or a limit stops it. Never touches the caller's interpreter.
ScriptOutcome run_authoring_script(const std::string& source_id, const std::string& text, const SandboxLimits& limits);

// The JavaScript engine's name and version, and the authoring vocabulary.
json javascript_authoring_vocabulary();

// "sha256:" and the digest of the engine's pinned source archive.
const char* javascript_engine_build_digest();

}  // namespace tarvello::program
