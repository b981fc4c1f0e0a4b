// GraphEngine, run values, checkpoints and registries.
<<<<<<< HEAD
#include "bindings/engine/engine_topic.h"
=======
#include "module/async_runtime.h"
#include "module/common.h"
>>>>>>> async-runtime
#include "module/topics.h"

namespace tarvello::pybind {

<<<<<<< HEAD
void init_graph(py::module_& m) {
  bind_run_settings(m);
  // The usage-accounting classes come here, with the provider usage type.
  bind_run_config(m);
  bind_run_results(m);
  bind_checkpoint_records(m);
}
=======
void init_graph(py::module_& m) { register_future_helpers(m); }
>>>>>>> async-runtime

}  // namespace tarvello::pybind
