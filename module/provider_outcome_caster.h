#pragma once
// ProviderOutcome at the boundary. The Python class holds one share of the
// engine's immutable outcome; crossing either way shares it, never copies it.
// The caster below makes every binding that takes or returns a
// tarvello::ProviderOutcome (or a list of them) use these rules: an empty
// handle is None, None is an empty handle, and only a ProviderOutcome instance
// is accepted otherwise. It is included by module/common.h so that every
// binding file sees it.
#include <vector>

#include <pybind11/pybind11.h>

#include "engine/core/base/provider_outcome.h"

namespace tarvello::pybind {

// The record a Python ProviderOutcome owns. Its handle is never empty.
struct ProviderOutcomeRecord {
  tarvello::ProviderOutcome outcome;
};

}  // namespace tarvello::pybind

namespace pybind11::detail {

template <>
struct type_caster<tarvello::ProviderOutcome> {
  PYBIND11_TYPE_CASTER(tarvello::ProviderOutcome, const_name("ProviderOutcome"));

  bool load(handle src, bool) {
    if (src.is_none()) {
      value.reset();
      return true;
    }
    make_caster<tarvello::pybind::ProviderOutcomeRecord> record;
    if (!record.load(src, /*convert=*/false)) return false;
    value = cast_op<const tarvello::pybind::ProviderOutcomeRecord&>(record).outcome;
    return true;
  }

  static handle cast(const tarvello::ProviderOutcome& outcome, return_value_policy, handle) {
    if (!outcome) return none().release();
    return make_caster<tarvello::pybind::ProviderOutcomeRecord>::cast(tarvello::pybind::ProviderOutcomeRecord{outcome},
                                                                      return_value_policy::move, handle());
  }
};

}  // namespace pybind11::detail

namespace tarvello::pybind {

inline pybind11::object outcome_to_python(const tarvello::ProviderOutcome& outcome) { return pybind11::cast(outcome); }

inline pybind11::list outcomes_to_python(const std::vector<tarvello::ProviderOutcome>& outcomes) {
  pybind11::list out(outcomes.size());
  for (size_t i = 0; i < outcomes.size(); ++i) out[i] = outcome_to_python(outcomes[i]);
  return out;
}

// None gives an empty handle; anything but a ProviderOutcome raises TypeError.
inline tarvello::ProviderOutcome outcome_from_python(pybind11::handle value) {
  pybind11::detail::make_caster<tarvello::ProviderOutcome> caster;
  if (!caster.load(value, false)) throw pybind11::type_error("expected a ProviderOutcome or None");
  return pybind11::detail::cast_op<tarvello::ProviderOutcome>(std::move(caster));
}

}  // namespace tarvello::pybind
