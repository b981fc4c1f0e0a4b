// The llm state every graph run carries in its extension slot: the run's
// collectors, and what the run reports from them.
#include <gtest/gtest.h>

#include "engine/core/graph/engine.h"
#include "engine/core/base/usage_accumulator.h"
#include "engine/llm/run_state.h"
#include "tests/cpp/tarvello_graph/fn_node.h"

using namespace tarvello;
using namespace tarvello::graph;

namespace {

json edge(json from, const char* to) { return json{{"from", std::move(from)}, {"to", to}}; }

}  // namespace

TEST(Runner, EveryRunHasCollectorsAndReportsThem) {
  llm::install_run_state();
  json def{{"nodes", {{"a", {{"type", "fn"}}}}},
           {"edges", json::array({edge("__start__", "a"), edge("a", "__end__")})}};
  auto node = [](const NodeInput& in) {
    EXPECT_TRUE(in.ctx->usage);
    llm::run_state(*in.ctx)->provider_outcomes()->append(make_provider_outcome(ovra::Completion{}));
    return NodeResult{};
  };
  auto engine = fn_graph::build(def, fn_graph::registry_with({{"fn", node}}));
  RunResult r = engine->run(RunConfig{});
  EXPECT_EQ(r.provider_outcomes.size(), 1u);
}
