#pragma once
#include <string>

#include "engine/core/graph/tool_set.h"
#include "engine/core/json.h"

namespace tarvello::graph {

// What the engine hands every node factory: tools, model, system instructions
// and node-type-specific settings. The language-model provider joins as a
// shared handle once the provider interface exists. Copies share the tools.
struct NodeContext {
  ToolSet tools;
  std::string model;
  std::string instructions;
  json extra_config = json::object();
};

}  // namespace tarvello::graph
