// Program source kinds, guarantees, statuses, budgets, usage and sources.
#include "module/common.h"
#include "module/record_table_binding.h"

#include "bindings/programs/program_topic.h"
#include "engine/program/program_source.h"

namespace tarvello::pybind {

using namespace tarvello::program;

// Gives Python the value types that the other program bindings take and return: the enums, the run
// budget, the usage record and the program source. Budget and usage attributes come from their
// RecordTable field lists, so no field is named here. A source made here is what the compile
// methods take, along with a budget that limits the compile.
void bind_program_records(py::module_& m) {
  m.def(
      "javascript_authoring_capability_manifest",
      [] { return json_to_python(program::javascript_authoring_capability_manifest()); },
      "Return the installed QuickJS graph-builder and command vocabulary.");

  bind_enum<SourceKind>(m, "ProgramSourceKind",
                        {{"CanonicalJson", SourceKind::CanonicalJson},
                         {"CppBuilder", SourceKind::CppBuilder},
                         {"JavaScript", SourceKind::JavaScript}});
  // Must be bound before bind_program_registry runs: the execution_guarantee default there is
  // converted to a Python object while the method is being defined, which fails for an
  // unregistered type. init_program keeps that order.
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

  py::class_<RunBudget> budget(m, "ProgramRunBudget");
  budget.def(py::init<>());
  def_table_fields(budget, canonical::RecordTable<RunBudget>::fields);

  py::class_<ProgramUsage> usage(m, "ProgramUsage");
  // No constructor is bound here and the fields are read-only, unlike the budget above, which
  // Python creates with its defaults and then adjusts.
  def_table_readonly_fields(usage, canonical::RecordTable<ProgramUsage>::fields);

  py::class_<ProgramSource> source(m, "ProgramSource");
  source.def_static(
      "from_javascript",
      [](const std::string& source_id, const std::string& source_text) {
        // Python supplies just the id and the text; the last three arguments are always empty for
        // a source made this way.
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
