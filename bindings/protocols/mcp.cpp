// The mcp submodule: MCP client over HTTP and stdio.
#include "module/common.h"
#include "module/topics.h"

namespace tarvello::pybind {

void init_mcp(py::module_& m) { m.def_submodule("mcp"); }

}  // namespace tarvello::pybind
