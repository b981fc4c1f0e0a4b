#pragma once
// Every translation of an engine or SDK exception into a Python exception,
// registered in one place.
#include <pybind11/pybind11.h>

namespace tarvello::pybind {

// Adds the provider outcome exception classes (ProviderOutcomeError,
// ProviderObserverError, ProviderBudgetSettlementError) to m and registers
// every translator. Called once by the module entry, before any topic.
// Translators are tried newest first, the module-local one before all:
//   1. provider outcome errors -> the classes above, carrying outcome/cause;
//   2. node failures -> the node's own exception, with node_name and attempts;
//   3. std::system_error -> RuntimeError naming the category and code.
void register_translators(pybind11::module_& m);

// Adds A2ARpcError (a RuntimeError carrying the JSON-RPC `code`) to the a2a
// submodule and registers its module-local translator.
void register_a2a_translators(pybind11::module_& a2a_module);

// Adds MCPError (a RuntimeError) to the mcp submodule and registers its
// translator.
void register_mcp_translators(pybind11::module_& mcp_module);

// Adds ContextBudgetBlocked to m, at its place in the context topic's order,
// and registers its process-wide translator.
void register_context_translators(pybind11::module_& m);

// Adds HookBoundaryBlocked to m, at its place in the hook topic's order, and
// registers its process-wide translator.
void register_hook_translators(pybind11::module_& m);

}  // namespace tarvello::pybind
