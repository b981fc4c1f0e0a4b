// Program source kinds, guarantees, statuses, budgets, usage and sources.
#include "module/common.h"

#include "bindings/programs/program_topic.h"
#include "engine/program/program_source.h"

namespace tarvello::pybind {

using namespace tarvello::program;

void bind_program_records(py::module_& m) {
  m.def(
      "javascript_authoring_capability_manifest",
      [] { return json_to_python(program::javascript_authoring_capability_manifest()); },
      "Return the installed QuickJS graph-builder and command vocabulary.");

  bind_enum<SourceKind>(m, "ProgramSourceKind",
                        {{"CanonicalJson", SourceKind::CanonicalJson},
                         {"CppBuilder", SourceKind::CppBuilder},
                         {"JavaScript", SourceKind::JavaScript}});
  bind_enum<ExecutionGuarantee>(m, "ExecutionGuarantee",
                                {{"Strict", ExecutionGuarantee::Strict},
                                 {"Recorded", ExecutionGuarantee::Recorded},
                                 {"Unmanaged", ExecutionGuarantee::Unmanaged}});
  bind_enum<ProgramTerminalStatus>(m, "ProgramTerminalStatus",
                                   {{"Completed", ProgramTerminalStatus::Completed},
                                    {"Interrupted", ProgramTerminalStatus::Interrupted},
                                    {"Cancelled", ProgramTerminalStatus::Cancelled},
                                    {"BudgetExhausted", ProgramTerminalStatus::BudgetExhausted},
                                    {"TimedOut", ProgramTerminalStatus::TimedOut},
                                    {"Failed", ProgramTerminalStatus::Failed},
                                    {"AmbiguousEffect", ProgramTerminalStatus::AmbiguousEffect},
                                    {"CheckpointIncompatible", ProgramTerminalStatus::CheckpointIncompatible}});

  py::class_<RunBudget>(m, "ProgramRunBudget")
      .def(py::init<>())
      .def_readwrite("wall_time_ms", &RunBudget::wall_time_ms)
      .def_readwrite("model_tokens", &RunBudget::model_tokens)
      .def_readwrite("monetary_microunits", &RunBudget::monetary_microunits)
      .def_readwrite("max_concurrency", &RunBudget::max_concurrency)
      .def_readwrite("max_program_operations", &RunBudget::max_program_operations)
      .def_readwrite("max_core_steps", &RunBudget::max_core_steps)
      .def_readwrite("max_dynamic_compiles", &RunBudget::max_dynamic_compiles)
      .def_readwrite("max_child_depth", &RunBudget::max_child_depth)
      .def_readwrite("max_total_children", &RunBudget::max_total_children);

  py::class_<ProgramUsage>(m, "ProgramUsage")
      .def_readonly("wall_time_ms", &ProgramUsage::wall_time_ms)
      .def_readonly("model_tokens", &ProgramUsage::model_tokens)
      .def_readonly("monetary_microunits", &ProgramUsage::monetary_microunits)
      .def_readonly("program_operations", &ProgramUsage::program_operations)
      .def_readonly("core_steps", &ProgramUsage::core_steps)
      .def_readonly("peak_concurrency", &ProgramUsage::peak_concurrency);

  py::class_<ProgramSource> source(m, "ProgramSource");
  source.def_static(
      "from_javascript",
      [](const std::string& source_id, const std::string& source_text) {
        return ProgramSource::from_javascript(source_id, source_text, {}, {}, {});
      },
      "source_id"_a, "source_text"_a);
  def_parse<ProgramSource>(source);
  source.def_property_readonly("kind", &ProgramSource::kind)
      .def_property_readonly("source_id", &ProgramSource::source_id)
      .def_property_readonly("source_hash", &ProgramSource::source_hash)
      .def_property_readonly("document", [](const ProgramSource& s) { return json_to_python(s.document()); })
      .def("serialize_canonical", &ProgramSource::serialize_canonical);
}

}  // namespace tarvello::pybind
