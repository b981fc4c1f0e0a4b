// GraphEngine, run values, checkpoints and registries.
#include "module/common.h"

#include "bindings/engine/engine_topic.h"
#include "engine/core/graph/engine.h"
#include "engine/core/base/worker_pool.h"
#include "engine/llm/llm_nodes.h"
#include "module/async_runtime.h"
#include "module/gil.h"
#include "module/topics.h"

#include <chrono>

namespace tarvello::pybind {
namespace {

// Engine pool threads keep one Python thread state for their whole life. At
// exit, runs still going are cancelled (they end at their next step) and every
// pool stops, within kExitGrace, before the interpreter finalises; a thread
// still inside a node then is given up, as a blocking run on a daemon thread
// is.
void adopt_engine_threads() {
  set_engine_thread_hooks({[] { keep_python_thread_state(); }, [] { drop_python_thread_state(); },
                           [] { release_retired_thread_states(); }});
  // A call waiting for a thread that other runs hold (a remainder winding up,
  // or a run an update waits for) waits without the GIL, which those runs may
  // need, and on the main thread answers Ctrl-C.
  graph::set_hold_waiter([](const std::function<bool(std::chrono::milliseconds)>& wait_some) {
    GilHold gil;
    if (!wait_without_gil_interruptibly(wait_some)) throw py::error_already_set();
  });
  add_shutdown_hook([] {
    graph::cancel_all_runs_for_exit();
    WorkerPool::stop_all(std::chrono::steady_clock::now() + kExitGrace);
  });
}

}  // namespace

void init_graph(py::module_& m) {
  llm::install_builtin_nodes();
  bind_export_schema(m);
  register_future_helpers(m);
  bind_run_settings(m);
  bind_usage_accounting(m);
  bind_run_config(m);
  bind_tool_gate(m);
  bind_run_results(m);
  bind_checkpoint_records(m);
  bind_checkpoint_stores(m);
  // The database checkpoint stores come here.
  bind_tool_policies(m);
  bind_graph_engine(m);
  bind_registries(m);
  adopt_engine_threads();
}

}  // namespace tarvello::pybind
