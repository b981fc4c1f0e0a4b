// Programs and the local program host.
#include "module/common.h"
#include "module/topics.h"

namespace tarvello::pybind {

void init_program(py::module_&) {}

}  // namespace tarvello::pybind
