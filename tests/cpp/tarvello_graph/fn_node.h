#pragma once
// Graphs of nodes described by plain functions, for the engine's tests.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/core/graph/checkpoint_store.h"
#include "engine/core/graph/in_memory_checkpoint_store.h"
#include "engine/core/graph/engine.h"

namespace fn_graph {

using namespace tarvello;
using namespace tarvello::graph;

// A node described by a function of its input.
class FnNode : public GraphNode {
 public:
  using Fn = std::function<NodeResult(const NodeInput&)>;
  FnNode(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  asio::awaitable<NodeResult> run(NodeInput input) override { co_return fn_(input); }
  std::string get_name() override { return name_; }

 private:
  std::string name_;
  Fn fn_;
};

// A registry whose node types are the given functions.
inline std::shared_ptr<GraphRegistry> registry_with(std::map<std::string, FnNode::Fn> types) {
  auto r = std::make_shared<GraphRegistry>();
  for (auto& [type, fn] : types)
    r->register_type(type, [fn](const std::string& name, const json&, const NodeContext&) {
      return std::make_unique<FnNode>(name, fn);
    });
  return r;
}

inline std::unique_ptr<GraphEngine> build(const json& def, std::shared_ptr<GraphRegistry> registry,
                                          std::shared_ptr<CheckpointStore> store = nullptr) {
  EngineConfig config;
  config.checkpoint_store = std::move(store);
  EngineResources resources;
  resources.registry = std::move(registry);
  return GraphEngine::build(def, std::move(config), std::move(resources));
}

}  // namespace fn_graph
