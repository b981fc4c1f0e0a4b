// The llm state every graph run carries in its extension slot: the run's
// collectors, and what the run reports from them.
#include <gtest/gtest.h>

#include "engine/core/graph/engine.h"
#include "engine/core/base/usage_accumulator.h"
#include "engine/llm/node_provider.h"
#include "engine/llm/run_options.h"
#include "engine/llm/run_state.h"
#include "tests/cpp/tarvello_graph/fn_node.h"

namespace run_state_test {

using namespace tarvello;
using namespace tarvello::graph;

namespace {

json edge(json from, const char* to) { return json{{"from", std::move(from)}, {"to", to}}; }

}  // namespace

TEST(Runner, EveryRunHasCollectorsAndReportsThem) {
  json def{{"nodes", {{"a", {{"type", "fn"}}}}},
           {"edges", json::array({edge("__start__", "a"), edge("a", "__end__")})}};
  auto node = [](const NodeInput& in) {
    EXPECT_TRUE(in.ctx->usage);
    llm::run_state(*in.ctx)->provider_outcomes()->append(make_provider_outcome(ovra::Completion{}));
    return NodeResult{};
  };
  EngineConfig config;
  config.run_extension = &llm::make_run_state;
  EngineResources resources;
  resources.registry = fn_graph::registry_with({{"fn", node}});
  auto engine = GraphEngine::build(def, std::move(config), std::move(resources));
  RunResult r = engine->run(RunConfig{});
  EXPECT_EQ(r.provider_outcomes.size(), 1u);
}

// Runs one after another on one thread each start from an empty usage record,
// and a record a node kept stays as its run left it while later runs go on.
TEST(Runner, EachRunCountsItsOwnUsage) {
  json def{{"nodes", {{"a", {{"type", "fn"}}}}},
           {"edges", json::array({edge("__start__", "a"), edge("a", "__end__")})}};
  std::shared_ptr<UsageAccumulator> kept;
  bool keep = false, report_usage = true;
  auto node = [&](const NodeInput& in) {
    EXPECT_EQ(in.ctx->usage->total_tokens_wide(), 0u);
    if (!report_usage) return NodeResult{};
    ovra::Usage report;
    report.input_total = ovra::Count{7};
    in.ctx->usage->add(report);
    in.ctx->usage->reserve(5);
    if (keep) kept = in.ctx->usage;
    return NodeResult{};
  };
  EngineResources resources;
  resources.registry = fn_graph::registry_with({{"fn", node}});
  auto engine = GraphEngine::build(def, EngineConfig{}, std::move(resources));
  for (int i = 0; i < 6; ++i) {
    keep = i == 1;
    report_usage = i != 3 && i != 4;  // a run that reports nothing after one that did, and after one that did not
    RunResult r = engine->run(RunConfig{});
    if (!report_usage) {
      EXPECT_FALSE(r.usage.input_total);
      continue;
    }
    ASSERT_TRUE(r.usage.input_total);
    EXPECT_EQ(r.usage.input_total->value, 7u);
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->snapshot().input_total->value, 7u);
  EXPECT_EQ(kept->total_tokens_wide(), 5u);
}

namespace {

struct OtherOptions final : graph::RunExtensionOptions {};
struct OtherSettings final : graph::RunExtensionSettings {};
struct OtherExtension final : graph::RunExtension {
  void absorb(GraphState&) override {}
  std::shared_ptr<RunExtension> for_inner_run(const std::shared_ptr<RunExtension>& self) override { return self; }
};

}  // namespace

TEST(RunState, TakesTheRunsOptionsAndRefusesAnotherLibrarys) {
  RunConfig config;
  auto outcomes = std::make_shared<llm::ProviderOutcomes>();
  llm::change_run_options(config, [&](llm::RunOptions& o) {
    o.model_token_budget = 12;
    o.provider_outcomes = outcomes;
  });
  RunConfig before = config;
  llm::change_run_options(config, [](llm::RunOptions& o) { o.model_token_budget = 13; });
  // A copy made before a change keeps its options.
  EXPECT_EQ(llm::run_options(before).model_token_budget, 12u);
  EXPECT_EQ(llm::run_options(config).provider_outcomes, outcomes);

  auto made = llm::make_run_state(config, nullptr);
  RunContext ctx;
  ctx.extension = made;
  ASSERT_NE(llm::run_state(ctx), nullptr);
  EXPECT_EQ(llm::run_state(ctx)->model_token_budget, 13u);
  EXPECT_EQ(llm::run_state(ctx)->provider_outcomes(), outcomes.get());

  // What another library put in a slot is never read as the llm library's.
  ctx.extension = std::make_shared<OtherExtension>();
  EXPECT_EQ(llm::run_state(ctx), nullptr);
  EXPECT_EQ(llm::provider_outcomes_handle(ctx), nullptr);
  RunConfig foreign;
  foreign.extension = std::make_shared<OtherOptions>();
  EXPECT_THROW(llm::run_options(foreign), std::invalid_argument);
  EXPECT_THROW(llm::make_run_state(foreign, nullptr), std::invalid_argument);
  OtherSettings settings;
  EXPECT_THROW(llm::make_run_state(RunConfig{}, &settings), std::invalid_argument);
}

namespace {

struct OtherNodeExtension final : graph::NodeContextExtension {};

}  // namespace

TEST(NodeProvider, IsKeptInTheContextsSlotAndAnotherLibrarysIsRefused) {
  NodeContext ctx;
  EXPECT_EQ(llm::node_provider(ctx), nullptr);
  llm::set_node_provider(ctx, nullptr);
  EXPECT_EQ(ctx.extension, nullptr);
  ctx.extension = std::make_shared<OtherNodeExtension>();
  EXPECT_THROW(llm::node_provider(ctx), std::invalid_argument);
}

}  // namespace run_state_test
