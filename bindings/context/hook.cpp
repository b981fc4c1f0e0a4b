// Lifecycle hooks and the Python hook runtime.
#include "module/common.h"
#include "module/topics.h"

namespace tarvello::pybind {

void init_hook(py::module_&) {}

}  // namespace tarvello::pybind
