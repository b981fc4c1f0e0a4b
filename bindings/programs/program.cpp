// Programs: records, the registry snapshot, the compiler, and the local
// program host.
#include "module/common.h"

#include "bindings/programs/program_topic.h"
#include "module/topics.h"

namespace tarvello::pybind {

void init_program(py::module_& m) {
  bind_program_records(m);
  bind_program_registry(m);
  bind_program_compiler(m);
  bind_program_version(m);
  bind_program_runs(m);
  bind_local_program_host(m);
}

}  // namespace tarvello::pybind
