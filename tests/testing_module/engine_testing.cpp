// Engine failures thrown straight at the translators: a node failure with or
// without a stored cause.
#include <stdexcept>

#include "engine/core/graph/errors.h"
#include "module/common.h"

namespace graph = tarvello::graph;

void init_engine_testing(py::module_& m) {
  m.def(
      "throw_node_execution_error",
      [](const std::string& node, int attempts, py::object cause) {
        std::exception_ptr stored;
        if (!cause.is_none()) {
          try {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(cause.ptr())), cause.ptr());
            throw py::error_already_set();
          } catch (...) {
            stored = std::current_exception();
          }
        }
        throw graph::NodeExecutionError(node, attempts, stored, "node '" + node + "' failed without a cause");
      },
      "node"_a, "attempts"_a, "cause"_a = py::none());
}
