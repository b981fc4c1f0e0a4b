#pragma once
// From a compiled definition to a runnable graph: validation, nodes made by
// their factories (subgraphs as nested engines), and the edge tables the
// router reads.
#include <memory>

#include "engine/core/graph/detail/engine_impl.h"

namespace tarvello::graph {

// Throws GraphDefinitionError when the graph does not validate or a factory
// makes no node.
// The engine's runs and its subgraphs' runs get their extension from
// `extension` (may be null).
std::unique_ptr<GraphEngine::Impl> assemble(CompiledGraph graph, const NodeContext& ctx,
                                            std::shared_ptr<CheckpointStore> store, RunExtensionFactory extension);

struct EngineAssembler {
  static std::unique_ptr<GraphEngine> make(std::unique_ptr<GraphEngine::Impl> impl) {
    return std::unique_ptr<GraphEngine>(new GraphEngine(std::move(impl)));
  }
};

}  // namespace tarvello::graph
