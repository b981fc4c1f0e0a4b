// Usage accounting: the usage accumulator with its budget snapshot, and the
// provider outcome and provider loop collectors of a run. Each collector
// guards its fields with its own lock; the Python objects made from a
// snapshot are built after the lock is released, from the copy.
#include "module/common.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bindings/engine/engine_topic.h"
#include "engine/core/base/usage_accumulator.h"
#include "engine/llm/provider_loop_history.h"
#include "engine/llm/provider_outcomes.h"

namespace tarvello::pybind {
namespace {

using llm::ProviderLoopHistory;
using llm::ProviderOutcomes;
using Authority = UsageAccumulator::AuthoritySnapshot;
using LoopEntry = ProviderLoopHistory::Entry;

void bind_budget_authority(py::module_& m) {
  py::class_<Authority, std::shared_ptr<Authority>>(m, "ProviderBudgetAuthority")
      .def_readonly("charged", &Authority::charged)
      .def_readonly("reserved", &Authority::reserved)
      .def_property_readonly("provider_effects", [](const Authority& self) { return self.provider_effects; })
      .def_property_readonly(
          "reports",
          [](const std::shared_ptr<Authority>& self) { return std::shared_ptr<ovra::Usage>(self, &self->reports); })
      .def_readonly("has_report", &Authority::has_report);
}

void bind_usage_accumulator(py::module_& m) {
  py::class_<UsageAccumulator, std::shared_ptr<UsageAccumulator>>(
      m, "UsageAccumulator", "Nullable provider reports, separate from conservative budget reservations.")
      .def(py::init<>())
      .def("snapshot", &UsageAccumulator::snapshot)
      .def("add", &UsageAccumulator::add, py::arg("usage").none(false))
      .def("observe", &UsageAccumulator::observe, py::arg("usage").none(false))
      .def("authority_snapshot", &UsageAccumulator::authority_snapshot)
      .def_property_readonly("total_tokens_wide", &UsageAccumulator::total_tokens_wide);
}

void bind_provider_outcomes(py::module_& m) {
  py::class_<ProviderOutcomes, std::shared_ptr<ProviderOutcomes>>(m, "ProviderOutcomes")
      .def(py::init<>())
      .def("snapshot", [](const ProviderOutcomes& self) { return outcomes_to_python(self.snapshot()); });
}

void bind_provider_loops(py::module_& m) {
  py::class_<LoopEntry, std::shared_ptr<LoopEntry>>(m, "ProviderLoopEntry")
      .def_property_readonly("messages", [](const LoopEntry& self) { return self.messages; })
      .def_readonly("turns", &LoopEntry::turns)
      .def_readonly("client_calls_ready", &LoopEntry::client_calls_ready);

  py::class_<ProviderLoopHistory, std::shared_ptr<ProviderLoopHistory>>(m, "ProviderLoopHistory")
      .def(py::init<>())
      .def("snapshot", [](const ProviderLoopHistory& self) {
        auto entries = self.snapshot();
        py::dict out;
        // Keys decode strictly: a key that is not UTF-8 raises, the history is untouched.
        for (auto& [key, entry] : entries) out[py::str(key)] = py::cast(std::move(entry));
        return out;
      });
}

}  // namespace

void bind_usage_accounting(py::module_& m) {
  bind_budget_authority(m);
  bind_usage_accumulator(m);
  bind_provider_outcomes(m);
  bind_provider_loops(m);
}

}  // namespace tarvello::pybind
