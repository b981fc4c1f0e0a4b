#pragma once
// Umbrella include of every binding file: the binding library, its standard
// conversions, and the casters of the module's own shared types. A caster that
// one file sees and another does not is undefined behaviour, so casters are
// defined here and nowhere else.
#include <pybind11/chrono.h>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "engine/core/json.h"
#include "module/exceptions.h"
#include "module/gil.h"
#include "module/holders.h"
#include "module/json_conversion.h"
#include "module/provider_outcome_caster.h"
#include "module/record_list_binding.h"

namespace py = pybind11;
using namespace py::literals;

namespace pybind11::detail {

// Engine JSON crosses through python_to_json / json_to_python: a full copy each way.
template <>
struct type_caster<tarvello::json> {
  PYBIND11_TYPE_CASTER(tarvello::json, const_name("object"));
  bool load(handle src, bool) {
    value = tarvello::pybind::python_to_json(src);
    return true;
  }
  static handle cast(const tarvello::json& j, return_value_policy, handle) {
    return tarvello::pybind::json_to_python(j).release();
  }
};

}  // namespace pybind11::detail
