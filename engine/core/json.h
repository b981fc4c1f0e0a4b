#pragma once
// The engine's JSON value. Insertion order of object members survives, so a
// dict that crosses into the engine comes back in the order it went in.
#include <nlohmann/json.hpp>

namespace tarvello {
using json = nlohmann::ordered_json;
}  // namespace tarvello
