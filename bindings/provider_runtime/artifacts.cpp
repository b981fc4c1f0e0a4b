// Generated-artifact providers.
#include "module/common.h"
#include "module/topics.h"

namespace tarvello::pybind {

void init_artifacts(py::module_&) {}

}  // namespace tarvello::pybind
