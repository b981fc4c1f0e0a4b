// The run's extension slot: made per run by the installed factory from the
// run's configuration and the engine's settings, and absorbed into the state
// after each step, so the next step sees what it added.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/core/graph/engine.h"
#include "tests/cpp/tarvello_graph/fn_node.h"

using namespace tarvello;
using namespace tarvello::graph;

namespace {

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
};

std::shared_ptr<RunExtension> make_recorder(const RunConfig& config, const RunExtensionSettings* settings) {
  auto r = std::make_shared<Recorder>();
  r->from_config = config.model_token_budget;
  if (settings) r->from_engine = static_cast<const Tagged*>(settings)->tag;
  return r;
}

json chain_of_two() {
  return json{{"nodes", {{"a", {{"type", "fn"}}}, {"b", {{"type", "fn"}}}}},
              {"edges", json::array({json{{"from", "__start__"}, {"to", "a"}}, json{{"from", "a"}, {"to", "b"}},
                                     json{{"from", "b"}, {"to", "__end__"}}})}};
}

}  // namespace

TEST(RunExtension, TheInstalledFactoryMakesOnePerRunAndTheNextStepSeesWhatItAbsorbed) {
  std::vector<std::size_t> seen;  // outcomes in the state each node saw
  std::vector<std::uint64_t> tags;
  auto node = [&](const NodeInput& in) {
    seen.push_back(in.state->provider_outcomes().size());
    if (auto* r = static_cast<Recorder*>(in.ctx->extension.get())) {
      tags = {r->from_config, r->from_engine};
      ++r->asked;
    }
    return NodeResult{};
  };
  auto engine = fn_graph::build(chain_of_two(), fn_graph::registry_with({{"fn", node}}));
  RunConfig config;
  config.model_token_budget = 7;

  // No factory: runs carry no extension.
  EXPECT_TRUE(engine->run(config).provider_outcomes.empty());
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 0}));

  set_run_extension_factory(&make_recorder);
  auto settings = std::make_shared<Tagged>();
  settings->tag = 9;
  engine->set_run_extension_settings(settings);
  seen.clear();
  RunResult r = engine->run(config);
  set_run_extension_factory(nullptr);
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(r.provider_outcomes.size(), 2u);
  EXPECT_EQ(tags, (std::vector<std::uint64_t>{7, 9}));
}
