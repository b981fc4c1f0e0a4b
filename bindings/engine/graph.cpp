// GraphEngine, run values, checkpoints and registries.
#include "bindings/engine/engine_topic.h"
#include "module/async_runtime.h"
#include "module/common.h"
#include "module/topics.h"

namespace tarvello::pybind {

void init_graph(py::module_& m) {
  register_future_helpers(m);
  bind_run_settings(m);
  bind_usage_accounting(m);
  bind_run_config(m);
  bind_run_results(m);
  bind_checkpoint_records(m);
}

}  // namespace tarvello::pybind
