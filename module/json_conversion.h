#pragma once
// The one crossing between Python values and the engine's JSON value. Both
// directions build a complete, independent copy and need the GIL.
#include <pybind11/pybind11.h>

#include "engine/core/graph/channel_values.h"
#include "engine/core/base/json.h"

namespace tarvello::pybind {

// Deeper nesting than this is refused with ValueError rather than risking the
// C stack; a container that contains itself ends up here too.
inline constexpr int kMaxJsonDepth = 1000;

json python_to_json(pybind11::handle obj);
// Channel values from a dict of them (a run's input): as python_to_json and
// ChannelValues would make them, but each channel's value converted on its
// own, so that it is committed as its builder counted it (a large value
// freed at once, never walked); anything but a dict with str keys is
// converted whole.
graph::ChannelValues python_to_channel_values(pybind11::handle obj);
pybind11::object json_to_python(const json& value);
// Channel values as {name: value} (the value kept whole when they are no
// object), converted from the shared values in place.
pybind11::object json_to_python(const graph::ChannelValues& values);
// The object `members` with its member `apart` (null there) converted from
// `values` instead: a run's output, whose channel values are held apart.
pybind11::object json_to_python(const json& members, const char* apart, const graph::ChannelValues& values);

}  // namespace tarvello::pybind
