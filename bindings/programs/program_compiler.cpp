// The program compiler and its bundles.
#include "module/common.h"

#include "bindings/programs/program_topic.h"
#include "engine/program/javascript_sandbox.h"
#include "engine/program/sandbox_process.h"
#include "module/gil.h"

namespace tarvello::pybind {

using namespace tarvello::program;

program::ProgramCompilerConfig program_compiler_config(std::string compiler_build_id) {
  ProgramCompilerConfig c;
  c.compiler_build_id = std::move(compiler_build_id);
  c.memory_limit_bytes = 33554432;  // 32 MiB of script heap
  c.stack_limit_bytes = 524288;     // 512 KiB of interpreter stack
  c.instruction_budget = 1000000;
  c.wall_time_limit_ms = 60000;
  c.output_limit_bytes = 16777216;  // 16 MiB of declared program
  c.config_version = "2026-06-04";
  c.javascript_engine_build_digest = javascript_engine_build_digest();
  c.javascript_engine_build_config =
      "CONFIG_VERSION=2026-06-04;QUICKJS_LIBC=disabled;STD_OS=disabled;DYNAMIC_MODULES=disabled";
  c.profile = "sealed-v1";
  c.runtimes_per_compile = 1;
  c.realms_per_runtime = 1;
  return c;
}

std::runtime_error make_program_compile_failure(const ProgramCompileError& error) {
  return std::runtime_error(error.what());
}

ProgramBundle compile_without_gil(const ProgramCompiler& compiler, const ProgramSource& source,
                                  std::optional<RunBudget> budget) {
  try {
    // The wall-time limit counts from here. The copy shares the source's
    // document (a source never changes), so it costs the same whatever the
    // size of the script; it is the compile's own while the GIL is released.
    const std::int64_t since = monotonic_now_ns();
    ProgramSource copy = source;
    PendingCompile pending = without_gil([&] { return compiler.start(std::move(copy), budget, since); });
    auto wait_some = [&pending](std::chrono::milliseconds timeout) { return pending.wait_for(timeout); };
    if (!wait_without_gil_interruptibly(wait_some)) {
      // Ctrl-C: the script's process is ended and reaped before the caller
      // hears of it, so nothing of the compile outlives the call.
      pybind11::error_already_set raised;
      without_gil([&] { pending.abandon(); });
      throw raised;
    }
    return without_gil([&] { return pending.finish(); });
  } catch (const ProgramCompileError& e) {
    throw make_program_compile_failure(e);
  }
}

namespace {

ProgramCompiler make_program_compiler(const RegistrySnapshot* registry, std::string compiler_build_id) {
  return ProgramCompiler(required(registry), program_compiler_config(std::move(compiler_build_id)));
}

ProgramBundle compile_program(const ProgramCompiler& compiler, const ProgramSource* source_arg, py::object budget) {
  std::optional<RunBudget> limits;
  if (!budget.is_none()) limits = budget.cast<RunBudget>();
  return compile_without_gil(compiler, required(source_arg), limits);
}

py::list core_definitions(const ProgramBundle& bundle) {
  py::list out;
  for (const auto& core : bundle.sealed_core_definitions()) {
    py::dict d;
    d["name"] = core.name;
    d["definition_hash"] = core.definition_hash;
    d["definition"] = json_to_python(core.definition);
    out.append(std::move(d));
  }
  return out;
}

py::list diagnostics_of(const ProgramBundle& bundle) {
  py::list out;
  for (const auto& diagnostic : bundle.diagnostics()) {
    py::dict d;
    d["code"] = diagnostic.code;
    d["message"] = diagnostic.message;
    d["witness"] = json_to_python(diagnostic.witness);
    out.append(std::move(d));
  }
  return out;
}

}  // namespace

void bind_program_compiler(py::module_& m) {
  // Helpers, busy or ready, are ended and reaped before the interpreter
  // finalises (a daemon thread's compile then fails).
  add_shutdown_hook([] { end_sandbox_helpers(); });
  py::class_<ProgramBundle> bundle(m, "ProgramBundle");
  def_parse<ProgramBundle>(bundle);
  bundle.def_property_readonly("id", &ProgramBundle::id)
      .def_property_readonly("source_kind", &ProgramBundle::source_kind)
      .def_property_readonly("source_hash", &ProgramBundle::source_hash)
      .def_property_readonly("execution_guarantee", &ProgramBundle::execution_guarantee)
      .def_property_readonly("sealed_core_definitions", &core_definitions)
      .def_property_readonly("diagnostics", &diagnostics_of)
      .def("serialize_canonical", &ProgramBundle::serialize_canonical);

  py::class_<ProgramCompiler>(m, "ProgramCompiler")
      .def(py::init(&make_program_compiler), "registry"_a, "compiler_build_id"_a = "tarvello-python-program/v1")
      .def("compile", &compile_program, "source"_a, "budget"_a = py::none());
}

}  // namespace tarvello::pybind
