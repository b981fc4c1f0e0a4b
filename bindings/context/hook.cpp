// Lifecycle hooks: the hook enumerations and records, HookDefinition, the
// HookBoundaryBlocked translation, and create_hook_runtime, which builds an
// engine hook runtime whose targets are Python callables.
#include "module/common.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bindings/context/context_topic.h"
#include "engine/core/hooks/hook_runtime.h"
#include "engine/core/hooks/hook_errors.h"
#include "module/topics.h"
#include "module/translators.h"

namespace tarvello::pybind {
namespace {

py::str decoded(const std::string& text) {
  PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// --- the Python hook runtime ------------------------------------------------

// The engine-side object of one Python hook target. It only names the
// target: executions go through the runner's executor, never execute().
class PythonHookTarget : public Tool {
 public:
  explicit PythonHookTarget(std::string target_id) : target_id_(std::move(target_id)) {}
  ChatTool get_definition() override {
    return ChatTool{target_id_, "Python lifecycle Hook target", json{{"type", "object"}}};
  }
  std::string execute(const json&) override {
    throw std::logic_error("Python Hook targets execute only through HookExecutionBackend");
  }
  std::string get_name() override { return target_id_; }

 private:
  std::string target_id_;
};

using Contracts = std::map<std::string, HookTargetContract, std::less<>>;

// Lives as long as any handle of the runtime. The runtime (and with it the
// contracts that point at the targets) goes first, the targets after it.
struct PythonHookRuntimeOwner {
  std::vector<std::unique_ptr<PythonHookTarget>> targets;
  std::shared_ptr<HookRuntime> runtime;
  ~PythonHookRuntimeOwner() { runtime.reset(); }
};

HookExecutionReceipt receipt_of(const HookInvocation& invocation, std::uint32_t attempt, const std::string* error) {
  HookExecutionReceiptData data;
  data.invocation_id = invocation.invocation_id;
  data.attempt = attempt;
  data.status = error ? HookExecutionStatus::Failed : HookExecutionStatus::Succeeded;
  data.execution_id = invocation.invocation_id;
  data.completed = true;
  data.success = !error;
  data.message = error ? *error : "python hook completed";
  data.error = error ? *error : "";
  return HookExecutionReceipt::create(std::move(data));
}

// callbacks[key], guarded: a dict subclass's __missing__ is Python code.
py::object callback_for(const py::object& callbacks, const py::str& key) {
  PyObject* callback = unwind_guarded([&] { return PyObject_GetItem(callbacks.ptr(), key.ptr()); });
  if (!callback) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(callback);
}

// One execution: the invocation and the event are taken by value, so the
// task never refers into its caller's frame. The callable is looked up in
// the dict at every execution; its result is discarded and a Python error
// becomes the receipt's error text. The calls into Python are guarded: a hook
// may run on a thread the interpreter ends at exit.
asio::awaitable<HookExecutionAttempt> execute_python_hook(std::shared_ptr<py::object> callbacks,
                                                          HookInvocation invocation, RuntimeEvent event,
                                                          std::uint32_t attempt, ToolExecutionContext) {
  std::optional<std::string> error;
  std::exception_ptr stopped;
  {
    GilHold gil;
    try {
      py::object callback = callback_for(*callbacks, decoded(invocation.target_id));
      py::object data = json_to_python(event.data);
      py::object type = decoded(event.type);
      py::object input = json_to_python(invocation.input);
      call_python(callback, input, type, data);
    } catch (py::error_already_set& e) {
      // A stop (Ctrl-C, sys.exit, anything outside Exception) is no failure
      // of the hook: it stops the program, as it would anywhere else.
      if (stops_the_program(e))
        stopped = std::current_exception();
      else
        error = e.what();
    }
  }
  if (stopped) throw HookTargetStopped(std::move(stopped));
  co_return HookExecutionAttempt{receipt_of(invocation, attempt, error ? &*error : nullptr), {}};
}

std::shared_ptr<HookRuntime> make_python_hook_runtime(std::vector<HookDefinition> definitions, py::dict callbacks,
                                                      std::uint64_t timeout_ms) {
  if (timeout_ms == 0) throw std::invalid_argument("Hook timeout_ms must be positive");
  if (timeout_ms > static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max()))
    throw std::invalid_argument("Hook timeout_ms is larger than the largest timeout a runtime can hold");

  auto owner = std::make_shared<PythonHookRuntimeOwner>();
  auto contracts = std::make_shared<Contracts>();
  for (const auto& definition : definitions) {
    const HookDefinitionData& d = definition.data();
    py::str key = decoded(d.target_id);
    int present = PyDict_Contains(callbacks.ptr(), key.ptr());
    if (present < 0) throw py::error_already_set();
    if (present == 0) throw std::invalid_argument("Missing Python Hook callback for target: " + d.target_id);
    HookTargetContract& contract = (*contracts)[d.target_id];
    contract.capabilities.insert(d.required_capabilities.begin(), d.required_capabilities.end());
    if (d.effect > contract.effect) contract.effect = d.effect;
  }
  for (auto& [target_id, contract] : *contracts) {
    owner->targets.push_back(std::make_unique<PythonHookTarget>(target_id));
    contract.target = owner->targets.back().get();
  }
  std::shared_ptr<const Contracts> shared_contracts = contracts;
  HookTargetResolver resolve_python_hook_target =
      [shared_contracts](std::string_view target_id) -> std::optional<HookTargetContract> {
    auto it = shared_contracts->find(target_id);
    if (it == shared_contracts->end()) return std::nullopt;
    return it->second;
  };

  auto registry = std::make_shared<HookRegistry>(std::move(resolve_python_hook_target), std::set<std::string>{});
  for (const auto& definition : definitions) registry->admit(definition);

  std::shared_ptr<py::object> holder = hold_py(std::move(callbacks));
  HookExecutor executor = [holder](const HookInvocation& invocation, const RuntimeEvent& event, std::uint32_t attempt,
                                   ToolExecutionContext context) {
    return execute_python_hook(holder, invocation, event, attempt, std::move(context));
  };
  auto journal = std::make_shared<InMemoryHookJournal>();
  auto runner = std::make_shared<MandatoryHookRunner>(journal, registry, std::move(executor), HookArtifactSink{},
                                                      "hook-backend-runner");
  owner->runtime = std::make_shared<HookRuntime>(std::move(runner),
                                                 std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms)));
  return std::shared_ptr<HookRuntime>(owner, owner->runtime.get());
}

}  // namespace

void init_hook(py::module_& m) {
  bind_enum<HookPhase>(m);
  bind_enum<HookDelivery>(m);
  bind_enum<HookFailureMode>(m);
  bind_enum<HookIdempotency>(m);
  bind_enum<HookPredicateKind>(m);
  bind_enum<RuntimeEventField>(m);
  bind_enum<HookInputMapperKind>(m);
  bind_enum<ToolEffectClass>(m);

  // Shared ownership: each child predicate is held on its own, so a child
  // read from children stays a valid object after the list is replaced.
  py::class_<HookPredicate, std::shared_ptr<HookPredicate>> predicate(m, "HookPredicate");
  predicate.def(py::init<>())
      .def_readwrite("kind", &HookPredicate::kind)
      .def_readwrite("field", &HookPredicate::field)
      .def_readwrite("pointer", &HookPredicate::pointer);
  context::def_json_field(predicate, "value", &HookPredicate::value);
  predicate.def_property(
      "children",
      [](const HookPredicate& self) {
        py::list out;
        for (std::size_t i = 0; i < self.children.size(); ++i) out.append(py::cast(self.children.share(i)));
        return out;
      },
      [](HookPredicate& self, const std::vector<const HookPredicate*>& children) {
        self.children = RecordList<HookPredicate>(context::required_all(children));
      });

  py::class_<HookInputMapper> mapper(m, "HookInputMapper");
  mapper.def(py::init<>());
  def_table_fields(mapper, canonical::RecordTable<HookInputMapper>::fields);

  using Data = HookDefinitionData;
  py::class_<Data>(m, "HookDefinitionData")
      .def(py::init<>())
      .def_readwrite("definition_id", &Data::definition_id)
      .def_readwrite("priority", &Data::priority)
      .def_readwrite("phase", &Data::phase)
      .def_readwrite("delivery", &Data::delivery)
      .def_readwrite("failure_mode", &Data::failure_mode)
      .def_readwrite("idempotency", &Data::idempotency)
      .def_readwrite("effect", &Data::effect)
      .def_readwrite("target_id", &Data::target_id)
      .def_readwrite("required_capabilities", &Data::required_capabilities)
      .def_readwrite("predicate", &Data::predicate)
      .def_readwrite("input_mapper", &Data::input_mapper);

  py::class_<HookDefinition>(m, "HookDefinition")
      .def_static("create", [](const Data* d) { return HookDefinition::create(required(d)); })
      .def_static("parse", [](std::string text) { return HookDefinition::parse(text); })
      .def_property_readonly("id", [](const HookDefinition& self) { return self.id(); })
      // A copy: the validated definition cannot be changed through it.
      .def_property_readonly("data", [](const HookDefinition& self) { return self.data(); })
      .def("serialize_canonical", [](const HookDefinition& self) { return self.serialize_canonical(); });

  py::class_<HookRuntime, std::shared_ptr<HookRuntime>>(m, "HookRuntime");

  register_hook_translators(m);

  m.def(
      "create_hook_runtime",
      [](const std::vector<const HookDefinition*>& definitions, py::dict callbacks, std::uint64_t timeout_ms) {
        return make_python_hook_runtime(context::required_all(definitions), std::move(callbacks), timeout_ms);
      },
      "Create a mandatory lifecycle Hook runtime backed by Python callbacks.", "definitions"_a, "callbacks"_a,
      "timeout_ms"_a = 30000);
}

}  // namespace tarvello::pybind
