// The run's extension slot: made per run by the factory its engine was built
// with, from the run's options and the engine's settings, and absorbed into
// the state after each step, so the next step sees what it added.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/graph/engine.h"
#include "tests/cpp/tarvello_graph/fn_node.h"

namespace run_extension_test {

using namespace tarvello;
using namespace tarvello::graph;

namespace {

struct Options final : RunExtensionOptions {
  std::uint64_t tag = 0;
};

struct Tagged final : RunExtensionSettings {
  std::uint64_t tag = 0;
};

// Books one outcome per absorb that follows a step of a node which asked.
struct Recorder final : RunExtension {
  std::uint64_t from_config = 0;
  std::uint64_t from_engine = 0;
  std::atomic<int> asked{0};
  void absorb(GraphState& state) override {
    for (; asked > 0; --asked) state.add_provider_outcome(make_provider_outcome(ovra::Completion{}));
  }
  std::shared_ptr<RunExtension> for_inner_run(const std::shared_ptr<RunExtension>& self) override { return self; }
};

std::shared_ptr<RunExtension> make_recorder(const RunConfig& config, const RunExtensionSettings* settings) {
  auto r = std::make_shared<Recorder>();
  if (const auto* options = dynamic_cast<const Options*>(config.extension.get())) r->from_config = options->tag;
  if (const auto* engine = dynamic_cast<const Tagged*>(settings)) r->from_engine = engine->tag;
  return r;
}

json chain_of_two() {
  return json{{"nodes", {{"a", {{"type", "fn"}}}, {"b", {{"type", "fn"}}}}},
              {"edges", json::array({json{{"from", "__start__"}, {"to", "a"}}, json{{"from", "a"}, {"to", "b"}},
                                     json{{"from", "b"}, {"to", "__end__"}}})}};
}

std::unique_ptr<GraphEngine> build(const json& def, std::shared_ptr<GraphRegistry> registry,
                                   RunExtensionFactory extension) {
  EngineConfig config;
  config.run_extension = extension;
  EngineResources resources;
  resources.registry = std::move(registry);
  return GraphEngine::build(def, std::move(config), std::move(resources));
}

}  // namespace

TEST(RunExtension, TheEnginesFactoryMakesOnePerRunAndTheNextStepSeesWhatItAbsorbed) {
  std::vector<std::size_t> seen;  // outcomes in the state each node saw
  std::vector<std::uint64_t> tags;
  auto node = [&](const NodeInput& in) {
    seen.push_back(in.state->provider_outcomes().size());
    if (auto* r = dynamic_cast<Recorder*>(in.ctx->extension.get())) {
      tags = {r->from_config, r->from_engine};
      ++r->asked;
    }
    return NodeResult{};
  };
  auto registry = fn_graph::registry_with({{"fn", node}});
  RunConfig config;
  auto options = std::make_shared<Options>();
  options->tag = 7;
  config.extension = options;

  // An engine built without a factory: its runs carry no extension, although
  // another engine of the process has one.
  auto plain = build(chain_of_two(), registry, nullptr);
  auto extended = build(chain_of_two(), registry, &make_recorder);
  EXPECT_TRUE(plain->run(config).provider_outcomes.empty());
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 0}));

  auto settings = std::make_shared<Tagged>();
  settings->tag = 9;
  extended->set_run_extension_settings(settings);
  seen.clear();
  RunResult r = extended->run(config);
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(r.provider_outcomes.size(), 2u);
  EXPECT_EQ(tags, (std::vector<std::uint64_t>{7, 9}));
}

TEST(RunExtension, ASubgraphsRunsGetTheFactoryOfTheEngineItIsPartOf) {
  std::atomic<int> extended{0};
  auto node = [&](const NodeInput& in) {
    if (dynamic_cast<Recorder*>(in.ctx->extension.get())) ++extended;
    return NodeResult{};
  };
  json def{{"nodes", {{"s", {{"type", "subgraph"}, {"config", {{"definition", chain_of_two()}}}}}}},
           {"edges", json::array({json{{"from", "__start__"}, {"to", "s"}}, json{{"from", "s"}, {"to", "__end__"}}})}};
  auto registry = fn_graph::registry_with({{"fn", node}});
  build(def, registry, &make_recorder)->run(RunConfig{});
  EXPECT_EQ(extended, 2);
  build(def, registry, nullptr)->run(RunConfig{});
  EXPECT_EQ(extended, 2);
}

}  // namespace run_extension_test
