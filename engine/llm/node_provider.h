#pragma once
// The language-model provider the llm library's nodes call, kept in the
// node context's extension slot (graph::NodeContext::extension).
#include <memory>

#include "engine/core/graph/node_context.h"

namespace tarvello::llm {

class Provider;

struct NodeProvider final : graph::NodeContextExtension {
  std::shared_ptr<Provider> provider;  // empty: none
};

// The context's provider; empty when it has none. Throws
// std::invalid_argument when the slot holds another library's extension.
const std::shared_ptr<Provider>& node_provider(const graph::NodeContext& ctx);

// Gives the context this provider (empty: none); copies of the context made
// before keep theirs.
void set_node_provider(graph::NodeContext& ctx, std::shared_ptr<Provider> provider);

}  // namespace tarvello::llm
