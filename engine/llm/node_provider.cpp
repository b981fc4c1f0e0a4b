/*
 * Keeps a model provider in a node context's extension slot and gets it back through a checked
 * downcast.
 */
#include "engine/llm/node_provider.h"

#include <stdexcept>
#include <utility>

namespace tarvello::llm {

const std::shared_ptr<Provider>& node_provider(const graph::NodeContext& ctx) {
  // The function returns a reference, so the empty case needs an object that outlives the call.
  static const std::shared_ptr<Provider> none;
  if (!ctx.extension) return none;
  const auto* held = dynamic_cast<const NodeProvider*>(ctx.extension.get());
  if (!held) throw std::invalid_argument("the node context carries an extension of another library");
  return held->provider;
}

void set_node_provider(graph::NodeContext& ctx, std::shared_ptr<Provider> provider) {
  if (!provider) {
    ctx.extension = nullptr;
    return;
  }
  auto held = std::make_shared<NodeProvider>();
  held->provider = std::move(provider);
  ctx.extension = std::move(held);
}

}  // namespace tarvello::llm
