// Context, receipts and the runtime profile.
#include "module/common.h"

#include "engine/core/runtime_interposition.h"
#include "module/topics.h"

namespace tarvello::pybind {

// Context records, receipts and stores join here; the interposition
// controller is an opaque handle that GraphEngine.set_runtime_interposition
// takes.
void init_context(py::module_& m) {
  py::class_<RuntimeInterpositionController, std::shared_ptr<RuntimeInterpositionController>>(
      m, "RuntimeInterpositionController");
}

}  // namespace tarvello::pybind
