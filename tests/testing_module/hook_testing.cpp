// Hook phases fired straight at a hook runtime, and what its journal and
// registry hold, for the hook tests.
#include "module/common.h"

#include <string>
#include <thread>

#include "engine/core/canonical/record_fields.h"
#include "engine/core/hooks/hook_runtime.h"

namespace canonical = tarvello::canonical;
namespace tp = tarvello::pybind;

namespace {

// A share of a hook runtime that can be dropped on a thread Python never saw.
struct HookRuntimeKeeper {
  // Null once release_on_thread has moved it out.
  std::shared_ptr<tarvello::HookRuntime> runtime;
};

}  // namespace

void init_hook_testing(py::module_& m) {
  py::class_<HookRuntimeKeeper>(m, "HookRuntimeKeeper")
      .def(py::init(
          [](std::shared_ptr<tarvello::HookRuntime> runtime) { return HookRuntimeKeeper{std::move(runtime)}; }))
      .def("release_on_thread", [](HookRuntimeKeeper& self) {
        // The worker owns the share before the join starts, so if it is the last one, the
        // runtime's destructor runs on that thread, which does not hold the GIL on entry.
        std::thread worker([runtime = std::move(self.runtime)]() mutable { runtime.reset(); });
        tp::without_gil([&] { worker.join(); });
      });
  m.def(
      "fire_hook",
      [](std::shared_ptr<tarvello::HookRuntime> runtime, tarvello::HookPhase phase, std::string type,
         std::string owner_scope, std::string run_id, py::object data) {
        // The conversion reads Python objects and so has to happen before the GIL is given up; the
        // event then carries JSON and plain strings into the blocking call.
        tarvello::RuntimeEvent event{std::move(type), std::move(owner_scope), std::move(run_id),
                                     tp::python_to_json(data)};
        // Executions take the GIL themselves.
        tp::without_gil([&] { runtime->fire_blocking(phase, std::move(event)); });
      },
      "runtime"_a, "phase"_a, "type"_a, "owner_scope"_a = "tenant", "run_id"_a = "run-1", "data"_a = py::none());
  // Gives one dict per journal receipt, in the order entries() yields them, and an empty list when
  // there are none.
  m.def("hook_journal", [](std::shared_ptr<tarvello::HookRuntime> runtime) {
    py::list out;
    for (const auto& receipt : runtime->runner().journal().entries()) {
      const auto& d = receipt.data();
      // The status appears twice, as its canonical name and as the enum's integer, so a test can
      // check either form. The id comes from the receipt itself, the other values from its data.
      out.append(py::dict("invocation_id"_a = d.invocation_id, "attempt"_a = d.attempt,
                          "status"_a = std::string(canonical::enum_name(d.status)),
                          "status_code"_a = static_cast<int>(d.status), "execution_id"_a = d.execution_id,
                          "completed"_a = d.completed, "success"_a = d.success, "message"_a = d.message,
                          "error"_a = d.error, "id"_a = receipt.id()));
    }
    return out;
  });
  // An unknown target_id gives None. Otherwise the tuple is read by position: name, capabilities,
  // effect, description, parameters.
  m.def("hook_contract", [](std::shared_ptr<tarvello::HookRuntime> runtime, std::string target_id) -> py::object {
    auto contract = runtime->runner().registry().contract(target_id);
    if (!contract) return py::none();
    // Fetched once, so that the description and the parameters come from the same definition.
    auto definition = contract->target->get_definition();
    return py::make_tuple(contract->target->get_name(), contract->capabilities, contract->effect,
                          definition.description, tp::json_to_python(definition.parameters));
  });
  // count() drops the unit, so Python gets a bare integer in whatever unit timeout() uses.
  m.def("hook_runtime_timeout_ms",
        [](std::shared_ptr<tarvello::HookRuntime> runtime) { return runtime->timeout().count(); });
}
