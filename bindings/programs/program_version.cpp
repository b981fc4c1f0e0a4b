// Admitted program versions.
#include "module/common.h"

#include "bindings/programs/program_topic.h"
#include "engine/program/program_version.h"

namespace tarvello::pybind {

using namespace tarvello::program;

// Registers ProgramVersion as a read-only Python class without a constructor: a static parse
// builds one from text, the getters expose its ids and guarantee, and the native ownership_scope
// is published under the name owner_scope.
void bind_program_version(py::module_& m) {
  py::class_<ProgramVersion> version(m, "ProgramVersion");
  def_parse<ProgramVersion>(version);
  version.def_property_readonly("id", &ProgramVersion::id)
      .def_property_readonly("bundle_id", &ProgramVersion::bundle_id)
      .def_property_readonly("owner_scope", &ProgramVersion::ownership_scope)
      .def_property_readonly("execution_guarantee", &ProgramVersion::execution_guarantee)
      .def("serialize_canonical", &ProgramVersion::serialize_canonical);
}

}  // namespace tarvello::pybind
