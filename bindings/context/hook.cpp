// Lifecycle hooks and the Python hook runtime.
#include "module/common.h"

#include "engine/core/hook_runtime.h"
#include "module/topics.h"

namespace tarvello::pybind {

// Hook definitions, targets and create_hook_runtime join here; the runtime is
// an opaque handle that GraphEngine.set_hook_runtime takes.
void init_hook(py::module_& m) { py::class_<HookRuntime, std::shared_ptr<HookRuntime>>(m, "HookRuntime"); }

}  // namespace tarvello::pybind
