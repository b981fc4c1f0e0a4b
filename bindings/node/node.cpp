// Node run inputs and results, the cancel token, and Python node registration.
#include "module/common.h"
#include "module/topics.h"

namespace tarvello::pybind {

void init_node(py::module_&) {}

}  // namespace tarvello::pybind
