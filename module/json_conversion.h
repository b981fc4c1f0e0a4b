#pragma once
// The one crossing between Python values and the engine's JSON value. Both
// directions build a complete, independent copy and need the GIL.
#include <pybind11/pybind11.h>

#include "engine/core/json.h"

namespace tarvello::pybind {

// Deeper nesting than this is refused with ValueError rather than risking the
// C stack; a container that contains itself ends up here too.
inline constexpr int kMaxJsonDepth = 1000;

json python_to_json(pybind11::handle obj);
pybind11::object json_to_python(const json& value);

}  // namespace tarvello::pybind
