// Provider value types and request options.
#include "module/common.h"
#include "module/topics.h"

namespace tarvello::pybind {

void init_provider_types(py::module_&) {}

}  // namespace tarvello::pybind
