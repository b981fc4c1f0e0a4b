#pragma once
#include <memory>
#include <string>

#include "engine/core/graph/tool_set.h"
#include "engine/core/base/json.h"

namespace tarvello::graph {

// What a library above the graph gives the nodes it makes through their
// context (NodeContext::extension); the library defines it and checks its
// type before it reads it.
class NodeContextExtension {
 public:
  virtual ~NodeContextExtension() = default;
};

// What the engine hands every node factory: tools, model, system
// instructions, node-type-specific settings, and what the library of the
// nodes keeps in the extension slot (the llm library: the language-model
// provider). Copies share the tools and the extension.
struct NodeContext {
  std::shared_ptr<const NodeContextExtension> extension;  // empty: none
  ToolSet tools;
  std::string model;
  std::string instructions;
  json extra_config = json::object();
};

}  // namespace tarvello::graph
