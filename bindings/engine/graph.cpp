// GraphEngine, run values, checkpoints and registries.
#include "module/common.h"
#include "module/topics.h"

namespace tarvello::pybind {

void init_graph(py::module_&) {}

}  // namespace tarvello::pybind
