#pragma once
// Registration helpers of the program topic, called by init_program in its
// fixed order.
#include "module/common.h"

#include <memory>
#include <optional>
#include <string>

#include "engine/program/compiler.h"
#include "engine/program/runtime.h"

namespace tarvello::pybind {

// javascript_authoring_capability_manifest, ProgramSourceKind,
// ExecutionGuarantee, ProgramTerminalStatus, ProgramRunBudget, ProgramUsage,
// ProgramSource.
void bind_program_records(py::module_& m);
// ProgramRegistrySnapshot, ProgramRegistryBuilder.
void bind_program_registry(py::module_& m);
// ProgramBundle, ProgramCompiler.
void bind_program_compiler(py::module_& m);
// ProgramVersion.
void bind_program_version(py::module_& m);
// ProgramFailure .. ProgramActivation: what runs produce.
void bind_program_runs(py::module_& m);
// LocalProgramHost.
void bind_local_program_host(py::module_& m);

// The configuration every compiler of this module runs with; only the build
// id is the caller's.
program::ProgramCompilerConfig program_compiler_config(std::string compiler_build_id);

// A compile error as the one RuntimeError that lists every diagnostic.
std::runtime_error make_program_compile_failure(const program::ProgramCompileError& error);

// Compiles with the GIL released: the script runs in a sandbox helper process
// for at most the sandbox's wall-time limit, and touches no Python object. On
// the main thread the wait answers Ctrl-C at once: the helper is ended and
// reaped before KeyboardInterrupt reaches the caller, so nothing of the
// compile runs on. The source is copied with the GIL held, inside the
// compile's wall time; the budget is a copy. A compile error becomes the
// RuntimeError of make_program_compile_failure.
program::ProgramBundle compile_without_gil(const program::ProgramCompiler& compiler,
                                           const program::ProgramSource& source,
                                           std::optional<program::RunBudget> budget);

// Waits for a run's result with the GIL released. On the main thread Ctrl-C
// ends the wait with KeyboardInterrupt (error_already_set) and cancels the
// run; on a scheduler thread of the host that runs it, the wait is refused
// (std::logic_error): it could wait for ever.
program::ProgramResult wait_for_program(const program::ProgramHandle& handle);

// Static `parse(arg0)` taking str, bytes or bytearray.
template <class Record, class PyClass>
void def_parse(PyClass& cls) {
  cls.def_static("parse", [](const std::string& text) { return Record::parse(text); });
}

}  // namespace tarvello::pybind
