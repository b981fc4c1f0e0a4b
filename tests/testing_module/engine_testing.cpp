// Engine failures thrown straight at the translators: a node failure with or
// without a stored cause.
#include "module/common.h"

#include <stdexcept>

#include "engine/core/graph/errors.h"
#include "engine/core/tools/tool.h"

namespace graph = tarvello::graph;

namespace {

// A native tool: answers with its name and the arguments it got.
class EchoTool : public tarvello::Tool {
 public:
  explicit EchoTool(std::string name) : name_(std::move(name)) {}
  tarvello::ChatTool get_definition() override { return {name_, "echoes", tarvello::json::object()}; }
  std::string execute(const tarvello::json& args) override { return name_ + ":" + args.dump(); }
  std::string get_name() override { return name_; }

 private:
  std::string name_;
};

}  // namespace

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
  // Returned through the module's bound native Tool class.
  m.def(
      "native_echo_tool",
      [](const std::string& name) -> std::shared_ptr<tarvello::Tool> { return std::make_shared<EchoTool>(name); },
      "name"_a);
}
