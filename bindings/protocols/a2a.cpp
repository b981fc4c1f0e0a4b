// The a2a submodule: A2A JSON-RPC discovery, tasks and streaming.
#include "module/common.h"
#include "module/topics.h"

namespace tarvello::pybind {

void init_a2a(py::module_& m) {
  m.def_submodule("a2a", "Native A2A JSON-RPC discovery, tasks and streaming over HTTP.");
}

}  // namespace tarvello::pybind
