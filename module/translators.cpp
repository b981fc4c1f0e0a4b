#include "module/translators.h"

#include <string>
#include <system_error>

#include "engine/a2a/errors.h"
#include "engine/core/context/context_errors.h"
#include "engine/core/graph/errors.h"
#include "engine/core/hooks/hook_errors.h"
#include "engine/llm/provider_errors.h"
#include "engine/mcp/types.h"
#include "module/common.h"

namespace tarvello::pybind {
namespace {

// --- std::system_error ---------------------------------------------------------

void translate_system_error(std::exception_ptr p) {
  if (!p) return;
  try {
    std::rethrow_exception(p);
  } catch (const std::system_error& e) {
    std::string message = "system error [category=" + escape_nonprintable(e.code().category().name()) +
                          ", code=" + std::to_string(e.code().value()) + "]: " + escape_nonprintable(e.what());
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
  }
}

// --- node failures -------------------------------------------------------------

void attach_error_attribute(const py::object& exc, const char* name, const char* fallback, const py::object& value) {
  const char* chosen = PyObject_HasAttrString(exc.ptr(), name) ? fallback : name;
  if (PyObject_HasAttrString(exc.ptr(), chosen)) return;
  py::str key(chosen);
  if (PyObject_GenericSetAttr(exc.ptr(), key.ptr(), value.ptr()) != 0) PyErr_Clear();
}

// Whether the failure is that of a node of a run inside a node (a subgraph's).
bool is_node_failure(const std::exception_ptr& p) {
  if (!p) return false;
  try {
    std::rethrow_exception(p);
  } catch (const tarvello::graph::NodeExecutionError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// A node failure reaches Python as the node's own exception, with node_name
// and attempts added. A node whose inner run's node failed (a subgraph) gets
// an exception of its own, with its own name and attempts, caused by that one.
void translate_node_execution_error(std::exception_ptr p) {
  if (!p) return;
  try {
    std::rethrow_exception(p);
  } catch (const tarvello::graph::NodeExecutionError& e) {
    try {
      py::object exc;
      if (is_node_failure(e.cause)) {
        exc = make_python_exception(PyExc_RuntimeError, e.what());
        py::object inner = exception_to_python(e.cause);
        if (PyExceptionInstance_Check(inner.ptr()))
          PyException_SetCause(exc.ptr(), inner.release().ptr());  // steals the reference
      } else if (e.cause) {
        exc = exception_to_python(e.cause);
      }
      // Without a cause there is nothing to raise but the engine's own account.
      if (!exc || !PyExceptionInstance_Check(exc.ptr())) exc = make_python_exception(PyExc_RuntimeError, e.what());
      attach_error_attribute(exc, "node_name", "_tarvello_node_name", py::str(e.node_name));
      attach_error_attribute(exc, "attempts", "_tarvello_attempts", py::int_(e.attempts));
      py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())));
      // Raised with its own traceback, so the node's frames stay visible.
      PyObject* tb = PyException_GetTraceback(exc.ptr());
      PyErr_Restore(type.release().ptr(), exc.release().ptr(), tb);
    } catch (py::error_already_set& error) {
      error.restore();
    }
  }
}

// --- provider outcome errors ---------------------------------------------------

// One strong reference each, taken at import and never released; the
// translator reads these, not the module attributes.
PyObject* outcome_error_type = nullptr;
PyObject* observer_error_type = nullptr;
PyObject* budget_error_type = nullptr;

// Builds and sets the Python error; false when a step failed (the partly
// built instance is dropped and the failure discarded).
bool raise_provider_outcome_error(PyObject* type, const tarvello::llm::ProviderOutcomeError& e) {
  try {
    py::object instance = make_python_exception(type, e.what());
    instance.attr("outcome") = outcome_to_python(e.outcome());
    py::object cause = exception_to_python(e.cause());
    instance.attr("cause") = cause;
    instance.attr("__cause__") = cause;
    if (const auto* observer = dynamic_cast<const tarvello::llm::ProviderObserverError*>(&e))
      instance.attr("error_kind") = py::cast(observer->error_kind());
    if (const auto* budget = dynamic_cast<const tarvello::llm::ProviderBudgetSettlementError*>(&e))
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
  } catch (const tarvello::llm::ProviderBudgetSettlementError& e) {
    if (!raise_provider_outcome_error(budget_error_type, e)) std::rethrow_exception(p);
  } catch (const tarvello::llm::ProviderObserverError& e) {
    if (!raise_provider_outcome_error(observer_error_type, e)) std::rethrow_exception(p);
  } catch (const tarvello::llm::ProviderOutcomeError& e) {
    if (!raise_provider_outcome_error(outcome_error_type, e)) std::rethrow_exception(p);
  }
}

// --- protocol errors -----------------------------------------------------------

PyObject* a2a_rpc_error_type = nullptr;

void translate_a2a_rpc_error(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const tarvello::a2a::A2ARpcError& e) {
    py::object error = make_python_exception(a2a_rpc_error_type, e.what());
    error.attr("code") = py::int_(e.code());
    PyErr_SetObject(a2a_rpc_error_type, error.ptr());
  }
}

// --- context and hook boundaries ------------------------------------------------

// One strong reference each, taken at import and never released; the
// translators read these, not the module attributes.
PyObject* budget_blocked_type = nullptr;
PyObject* boundary_blocked_type = nullptr;

void translate_context_errors(std::exception_ptr p) {
  if (!p) return;
  try {
    std::rethrow_exception(p);
  } catch (const tarvello::ContextBudgetBlocked& e) {
    PyErr_SetString(budget_blocked_type, e.what());
  }
}

void translate_hook_errors(std::exception_ptr p) {
  if (!p) return;
  try {
    std::rethrow_exception(p);
  } catch (const tarvello::HookTargetStopped& e) {
    // The hook's own KeyboardInterrupt or SystemExit, for the translators after this one.
    std::rethrow_exception(e.cause());
  } catch (const tarvello::HookBoundaryBlocked& e) {
    PyErr_SetString(boundary_blocked_type, e.what());
  }
}

}  // namespace

void register_translators(py::module_& m) {
  // Tried last among the module's own translators.
  py::register_exception_translator(&translate_system_error);
  py::register_exception_translator(&translate_node_execution_error);
  outcome_error_type = register_python_exception(m, "ProviderOutcomeError", PyExc_RuntimeError);
  observer_error_type = register_python_exception(m, "ProviderObserverError", outcome_error_type);
  budget_error_type = register_python_exception(m, "ProviderBudgetSettlementError", outcome_error_type);
  // Module-local, so tried before every process-wide one.
  py::register_local_exception_translator(&translate_provider_outcome_error);
}

void register_a2a_translators(py::module_& a2a_module) {
  auto& rpc_error = py::register_exception<tarvello::a2a::A2ARpcError>(a2a_module, "A2ARpcError", PyExc_RuntimeError);
  a2a_rpc_error_type = rpc_error.ptr();
  // Module-local translators run first: this one adds the error's code.
  py::register_local_exception_translator(&translate_a2a_rpc_error);
}

void register_mcp_translators(py::module_& mcp_module) {
  py::register_exception<tarvello::mcp::MCPError>(mcp_module, "MCPError", PyExc_RuntimeError);
}

void register_context_translators(py::module_& m) {
  budget_blocked_type = register_python_exception(m, "ContextBudgetBlocked", PyExc_Exception);
  // Process-wide: the engine may raise it from a call of any topic.
  py::register_exception_translator(&translate_context_errors);
}

void register_hook_translators(py::module_& m) {
  boundary_blocked_type = register_python_exception(m, "HookBoundaryBlocked", PyExc_Exception);
  py::register_exception_translator(&translate_hook_errors);
}

}  // namespace tarvello::pybind
