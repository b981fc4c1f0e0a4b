// GraphEngine, run values, checkpoints and registries.
#include "module/async_runtime.h"
#include "module/common.h"
#include "module/topics.h"

namespace tarvello::pybind {

void init_graph(py::module_& m) { register_future_helpers(m); }

}  // namespace tarvello::pybind
