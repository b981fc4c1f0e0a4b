// Provider topic: chat records, provider value types, provider outcome
// exceptions and the provider runtime.
#include <string>

#include "bindings/provider_runtime/registration.h"
#include "engine/llm/provider_errors.h"
#include "module/common.h"
#include "module/topics.h"

#include "engine/core/tool.h"

namespace tarvello::pybind {
namespace {

// One strong reference each, taken at import and never released; the
// translator reads these, not the module attributes.
PyObject* outcome_error_type = nullptr;
PyObject* observer_error_type = nullptr;
PyObject* budget_error_type = nullptr;

// Builds and sets the Python error; false when a step failed (the partly
// built instance is dropped and the failure discarded).
bool raise_provider_outcome_error(PyObject* type, const tarvello::ProviderOutcomeError& e) {
  try {
    py::object instance = make_python_exception(type, e.what());
    instance.attr("outcome") = outcome_to_python(e.outcome());
    py::object cause = exception_to_python(e.cause());
    instance.attr("cause") = cause;
    instance.attr("__cause__") = cause;
    if (const auto* observer = dynamic_cast<const tarvello::ProviderObserverError*>(&e))
      instance.attr("error_kind") = py::cast(observer->error_kind());
    if (const auto* budget = dynamic_cast<const tarvello::ProviderBudgetSettlementError*>(&e))
      instance.attr("dispatch_error") = exception_to_python(budget->dispatch_error());
    PyErr_SetObject(type, instance.ptr());
    return true;
  } catch (py::error_already_set&) {
    return false;
  }
}

void translate_provider_outcome_error(std::exception_ptr p) {
  if (!p) return;
  try {
    std::rethrow_exception(p);
  } catch (const tarvello::ProviderBudgetSettlementError& e) {
    if (!raise_provider_outcome_error(budget_error_type, e)) std::rethrow_exception(p);
  } catch (const tarvello::ProviderObserverError& e) {
    if (!raise_provider_outcome_error(observer_error_type, e)) std::rethrow_exception(p);
  } catch (const tarvello::ProviderOutcomeError& e) {
    if (!raise_provider_outcome_error(outcome_error_type, e)) std::rethrow_exception(p);
  }
}

}  // namespace

void init_provider(py::module_& m) {
  init_chat_records(m);
  init_provider_types(m);

  outcome_error_type = register_python_exception(m, "ProviderOutcomeError", PyExc_RuntimeError);
  observer_error_type = register_python_exception(m, "ProviderObserverError", outcome_error_type);
  budget_error_type = register_python_exception(m, "ProviderBudgetSettlementError", outcome_error_type);
  py::register_local_exception_translator(&translate_provider_outcome_error);

  provider_runtime::bind_request_formats(m);
  init_provider_options(m);
  provider_runtime::bind_controls(m);
  provider_runtime::bind_requests(m);
  provider_runtime::bind_providers(m);

  py::class_<tarvello::Tool, std::shared_ptr<tarvello::Tool>>(
      m, "Tool", "Native callable tool; Python tools use the package Tool wrapper.");

  provider_runtime::bind_descriptors(m);
}

}  // namespace tarvello::pybind
