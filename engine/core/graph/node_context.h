#pragma once
#include <memory>
#include <string>

#include "engine/core/graph/tool_set.h"
#include "engine/core/base/json.h"

namespace tarvello {
class Provider;
}  // namespace tarvello

namespace tarvello::graph {

// What the engine hands every node factory: the language-model provider,
// tools, model, system instructions and node-type-specific settings. Copies
// share the provider and the tools.
struct NodeContext {
  std::shared_ptr<Provider> provider;  // empty: none
  ToolSet tools;
  std::string model;
  std::string instructions;
  json extra_config = json::object();
};

}  // namespace tarvello::graph
