#pragma once
#include <string>

#include "engine/core/base/json.h"

namespace tarvello::graph {

// Dynamic fan-out: run target_node once more with its own input.
struct Send {
  std::string target_node;
  json input;
  std::string origin;  // engine-side provenance; never shown to Python
};

}  // namespace tarvello::graph
