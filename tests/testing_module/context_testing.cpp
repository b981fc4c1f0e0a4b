// The context layer's own exception, thrown straight at the translators.
#include "module/common.h"

#include "engine/core/context/context_errors.h"

void init_context_testing(py::module_& m) {
  m.def(
      "throw_context_budget_blocked", [](const std::string& message) { throw tarvello::ContextBudgetBlocked(message); },
      "message"_a);
}
