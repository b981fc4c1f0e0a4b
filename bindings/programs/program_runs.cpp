// What program runs produce: results, interrupts, pending inputs and effects,
// failures, handles and activations.
#include "module/common.h"

#include "bindings/programs/program_topic.h"
#include "engine/program/runtime.h"

namespace tarvello::pybind {

using namespace tarvello::program;

namespace {

// Exposes to Python the records a program run yields, and the wait that turns a run handle into a
// result. The bind_ helpers register read-only classes without constructors, so Python code
// receives these objects or, for ProgramResult and ProgramActivation, parses them from text.
// Getters that return JSON pass it through json_to_python when read. A handle's wait leads to
// wait_for_program, which drops the GIL while it polls and cancels the run if the wait is
// interrupted.
void bind_failure_and_checkpoint(py::module_& m) {
  // The lambdas return by value, so what Python holds is a copy and not a view into the failure.
  // is_operator makes a comparison with an unrelated type yield NotImplemented, so Python settles
  // it as unequal where a plain method would raise TypeError.
  py::class_<ProgramFailure>(m, "ProgramFailure")
      .def_property_readonly("code", [](const ProgramFailure& f) { return f.code; })
      .def_property_readonly("message", [](const ProgramFailure& f) { return f.message; })
      .def_property_readonly("operation_id", [](const ProgramFailure& f) { return f.operation_id; })
      .def_property_readonly("core_node", [](const ProgramFailure& f) { return f.core_node; })
      .def_property_readonly("attempts", [](const ProgramFailure& f) { return f.attempts; })
      .def_property_readonly("witness", [](const ProgramFailure& f) { return json_to_python(f.witness); })
      .def_property_readonly("provider_outcome", [](const ProgramFailure& f) { return f.provider_outcome; })
      .def_property_readonly("provider_cause",
                             [](const ProgramFailure& f) { return exception_to_python(f.provider_cause); })
      .def(
          "__eq__", [](const ProgramFailure& a, const ProgramFailure& b) { return a == b; }, py::is_operator());

  py::class_<CoreCheckpointIdentity>(m, "ProgramCoreCheckpointIdentity")
      .def_readonly("core_name", &CoreCheckpointIdentity::core_name)
      .def_readonly("core_generation_id", &CoreCheckpointIdentity::core_generation_id)
      .def_readonly("core_thread_id", &CoreCheckpointIdentity::core_thread_id)
      .def_readonly("checkpoint_id", &CoreCheckpointIdentity::checkpoint_id)
      .def_readonly("checkpoint_schema_version", &CoreCheckpointIdentity::checkpoint_schema_version);
}

// The two pending records come before ProgramInterrupt, whose getters return pointers to them:
// pybind11 writes a signature when a getter is defined, and an unregistered type would show there
// under its C++ name. Those pointers lead into the interrupt's own optionals, and an empty
// optional gives a null pointer, which Python sees as None.
void bind_pending(py::module_& m) {
  // The name table is written out by hand: a new native enumerator has no Python name until it is
  // added here.
  bind_enum<ProgramPendingInputKind>(
      m, "ProgramPendingInputKind",
      {{"Input", ProgramPendingInputKind::Input}, {"CapabilityResult", ProgramPendingInputKind::CapabilityResult}});
  bind_enum<ProgramPendingState>(m, "ProgramPendingState",
                                 {{"Awaiting", ProgramPendingState::Awaiting},
                                  {"Consumed", ProgramPendingState::Consumed},
                                  {"Expired", ProgramPendingState::Expired},
                                  {"Cancelled", ProgramPendingState::Cancelled},
                                  {"Ambiguous", ProgramPendingState::Ambiguous}});

  // Plain accessors are bound directly; the two JSON fields need a lambda because json_to_python
  // has to run on each read.
  py::class_<ProgramPendingInput>(m, "ProgramPendingInput")
      .def_property_readonly("operation_id", &ProgramPendingInput::operation_id)
      .def_property_readonly("call_id", &ProgramPendingInput::call_id)
      .def_property_readonly("kind", &ProgramPendingInput::kind)
      .def_property_readonly("state", &ProgramPendingInput::state)
      .def_property_readonly("payload", [](const ProgramPendingInput& p) { return json_to_python(p.payload()); })
      .def_property_readonly("result_schema",
                             [](const ProgramPendingInput& p) { return json_to_python(p.result_schema()); })
      .def_property_readonly("expires_at_unix_ms", &ProgramPendingInput::expires_at_unix_ms)
      .def("serialize_canonical", &ProgramPendingInput::serialize_canonical);

  py::class_<ProgramPendingEffect>(m, "ProgramPendingEffect")
      .def_property_readonly("operation_id", &ProgramPendingEffect::operation_id)
      .def_property_readonly("call_id", &ProgramPendingEffect::call_id)
      .def_property_readonly("effect_id", &ProgramPendingEffect::effect_id)
      .def_property_readonly("state", &ProgramPendingEffect::state)
      .def_property_readonly("payload", [](const ProgramPendingEffect& p) { return json_to_python(p.payload()); })
      .def_property_readonly("result_schema",
                             [](const ProgramPendingEffect& p) { return json_to_python(p.result_schema()); })
      .def_property_readonly("expires_at_unix_ms", &ProgramPendingEffect::expires_at_unix_ms)
      .def("serialize_canonical", &ProgramPendingEffect::serialize_canonical);

  // The pending records are stored inside the interrupt: views that keep it alive.
  py::class_<ProgramInterrupt>(m, "ProgramInterrupt")
      .def_readonly("core_node", &ProgramInterrupt::core_node)
      .def_property_readonly("value", [](const ProgramInterrupt& i) { return json_to_python(i.value); })
      .def_property_readonly(
          "pending_input", [](const ProgramInterrupt& i) { return i.pending_input ? &*i.pending_input : nullptr; },
          py::return_value_policy::reference_internal)
      .def_property_readonly(
          "pending_effect", [](const ProgramInterrupt& i) { return i.pending_effect ? &*i.pending_effect : nullptr; },
          py::return_value_policy::reference_internal);
}

// Accessors wrapped in a lambda hand out a copy, since a lambda's deduced return type drops the
// reference. A plain member function bound as a property gets pybind11's reference_internal policy
// instead, so an accessor returning a reference to a record would expose a view. Keep the lambda
// on record-valued fields so that what Python holds does not depend on the result.
void bind_result(py::module_& m) {
  py::class_<ProgramResult> result(m, "ProgramResult");
  def_parse<ProgramResult>(result);
  result.def_property_readonly("id", &ProgramResult::id)
      .def_property_readonly("status", &ProgramResult::status)
      .def_property_readonly("run_id", &ProgramResult::run_id)
      .def_property_readonly("program_version_id", &ProgramResult::program_version_id)
      .def_property_readonly("bundle_id", &ProgramResult::bundle_id)
      .def_property_readonly("operation_id", &ProgramResult::operation_id)
      .def_property_readonly("attempt", &ProgramResult::attempt)
      .def_property_readonly("checkpoint", [](const ProgramResult& r) { return r.checkpoint(); })
      .def_property_readonly("interrupt", [](const ProgramResult& r) { return r.interrupt(); })
      .def_property_readonly("provider_budget_authority",
                             [](const ProgramResult& r) -> std::shared_ptr<UsageAccumulator::AuthoritySnapshot> {
                               // The lambda spells out its return type because nullptr and the
                               // make_shared value would otherwise deduce two different types.
                               const auto& a = r.provider_budget_authority();
                               // A null shared_ptr reaches Python as None, so a result without an
                               // authority needs no separate flag.
                               if (!a) return nullptr;
                               // Copies the snapshot into an object of its own, which may outlive
                               // the result it was read from.
                               return std::make_shared<UsageAccumulator::AuthoritySnapshot>(*a);
                             })
      .def_property_readonly("output", [](const ProgramResult& r) { return json_to_python(r.output()); })
      .def_property_readonly("usage", [](const ProgramResult& r) { return r.usage(); })
      .def_property_readonly("remaining_budget", [](const ProgramResult& r) { return r.remaining_budget(); })
      .def_property_readonly("execution_trace", [](const ProgramResult& r) { return r.execution_trace(); })
      .def_property_readonly("failure", [](const ProgramResult& r) { return r.failure(); })
      .def("serialize_canonical", &ProgramResult::serialize_canonical);
}

void bind_handle_and_activation(py::module_& m) {
  // wait goes through wait_for_program for its GIL release and Ctrl-C handling. cancel and
  // try_result are bound without a call guard, so they are entered with the GIL held.
  py::class_<ProgramHandle>(m, "ProgramHandle")
      .def_property_readonly("run_id", &ProgramHandle::run_id)
      .def_property_readonly("program_version_id", &ProgramHandle::program_version_id)
      .def_property_readonly("attempt", &ProgramHandle::attempt)
      .def("cancel", &ProgramHandle::cancel)
      .def("wait", [](ProgramHandle& self) { return wait_for_program(self); })
      .def("try_result", &ProgramHandle::try_result);

  bind_enum<ProgramActivationResult>(m, "ProgramActivationResult",
                                     {{"Activated", ProgramActivationResult::Activated},
                                      {"AlreadyPresent", ProgramActivationResult::AlreadyPresent},
                                      {"Conflict", ProgramActivationResult::Conflict}});

  py::class_<ProgramActivation> activation(m, "ProgramActivation");
  activation.def_property_readonly("owner_scope", &ProgramActivation::owner_scope)
      .def_property_readonly("active_version_id", &ProgramActivation::active_version_id)
      .def_property_readonly("generation", &ProgramActivation::generation)
      .def_property_readonly("policy_snapshot_hash", &ProgramActivation::policy_snapshot_hash)
      .def_property_readonly("id", &ProgramActivation::id);
  // def_parse returns nothing, so it cannot sit inside the chain of property calls; this is why
  // the class object has a name.
  def_parse<ProgramActivation>(activation);
  activation.def("serialize_canonical", &ProgramActivation::serialize_canonical);
}

}  // namespace

// Polls in slices: the helper calls the lambda with a timeout until it reports a result or the
// wait is interrupted. For example, two slices that time out leave the optional empty and return
// false, and a third that yields a result returns true and ends the loop.
ProgramResult wait_for_program(const ProgramHandle& handle) {
  // The parameter is const, so the wait and the cancel work on a local copy of the handle.
  ProgramHandle waited = handle;
  std::optional<ProgramResult> result;
  bool finished = wait_without_gil_interruptibly([&](std::chrono::milliseconds timeout) {
    // Each slice overwrites the optional; an empty one means that the timeout passed and the run
    // has not finished.
    result = waited.wait_for(timeout);
    return result.has_value();
  });
  if (!finished) {
    // Ctrl-C: the run stops too, rather than go on with nobody waiting.
    waited.cancel();
    // error_already_set takes over the Python error that is pending at this point, so this may run
    // only with the GIL held and an error set, as the helper leaves things when it returns false.
    throw py::error_already_set();
  }
  // finished is true only if the last slice stored a value, so the dereference is valid here.
  return std::move(*result);
}

void bind_program_runs(py::module_& m) {
  bind_failure_and_checkpoint(m);
  bind_pending(m);
  bind_result(m);
  bind_handle_and_activation(m);
}

}  // namespace tarvello::pybind
