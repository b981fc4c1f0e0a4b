/*
 * Compiles small JSON graph definitions and checks the three possible outcomes: a full graph, a
 * graph with a list of problems beside the pieces that could be read, or a thrown error. A fault
 * in one piece is recorded with its path and the rest is still read, while a document of the wrong
 * overall shape or in the legacy form throws. Legacy documents go through upgrade_to_latest first
 * and then compile like others.
 */
#include "engine/core/graph/compiler.h"

#include <gtest/gtest.h>

#include "engine/core/graph/errors.h"
#include "engine/core/graph/node_context.h"

namespace compiler_test {

using namespace tarvello;
using namespace tarvello::graph;

namespace {

// The smallest graph used here has one node and two edges, so an edge that a test appends has
// index 2.
json minimal() {
  return json{{"nodes", {{"a", {{"type", "tool_dispatch"}}}}},
              {"edges", json::array({{{"from", "__start__"}, {"to", "a"}}, {{"from", "a"}, {"to", "__end__"}}})}};
}

CompiledGraph compile(const json& d) { return GraphCompiler::compile(d, NodeContext{}); }

}  // namespace

TEST(GraphCompiler, ReadsEverySection) {
  json d = minimal();
  d["name"] = "g";
  d["channels"] = {{"log", {{"reducer", "append"}, {"default", json::array()}}}, {"plain", nullptr}};
  d["nodes"]["a"]["retry_policy"] = {{"max_retries", 3}, {"initial_delay_ms", 0}, {"jitter_pct", 5}};
  // A list of sources makes the edge a barrier. No node "a2" is declared, yet no problem is
  // expected: compiling does not check that names exist.
  d["edges"].push_back({{"from", json::array({"a", "a2"})}, {"to", "__end__"}});
  d["conditional_edges"] =
      json::array({{{"from", "a"}, {"condition", "route_channel"}, {"routes", {{"x", "__end__"}}}, {"default", "a"}}});
  CompiledGraph g = compile(d);
  EXPECT_TRUE(g.problems.empty());
  EXPECT_EQ(g.name, "g");
  ASSERT_EQ(g.channels.size(), 2u);
  EXPECT_EQ(g.channels[0].reducer_name, "append");
  EXPECT_EQ(g.channels[1].reducer_name, "overwrite");
  ASSERT_TRUE(g.nodes[0].retry_policy);
  EXPECT_EQ(g.nodes[0].retry_policy->max_retries, 3);
  // An explicit zero is kept and not taken for an unset field.
  EXPECT_EQ(g.nodes[0].retry_policy->initial_delay_ms, 0);
  EXPECT_EQ(g.nodes[0].retry_policy->max_delay_ms, 5000);  // unset fields keep the defaults
  EXPECT_TRUE(g.edges[2].is_barrier());
  ASSERT_EQ(g.conditional_edges.size(), 1u);
  EXPECT_EQ(*g.conditional_edges[0].default_route, "a");
  EXPECT_TRUE(g.conditional_edges[0].condition);
}

TEST(GraphCompiler, MalformedPiecesBecomeProblemsAndTheRestIsRead) {
  json d = minimal();
  // A version that is present but null is a problem, whereas leaving it out, as minimal() does, is
  // not.
  d["schema_version"] = nullptr;
  d["channels"] = {{"bad", 3}, {"good", json::object()}};
  d["nodes"]["b"] = {{"type", 7}};
  d["nodes"]["c"] = {{"type", "tool_dispatch"}, {"retry_policy", {{"max_retries", -1}}}};
  d["edges"].push_back("not an edge");
  CompiledGraph g = compile(d);
  std::vector<std::string> paths;
  for (const auto& p : g.problems) paths.push_back(p.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"schema_version", "channels.bad", "nodes.b", "nodes.c", "edges[2]"}));
  EXPECT_EQ(g.channels.size(), 1u);
  EXPECT_EQ(g.nodes.size(), 1u);
  EXPECT_EQ(g.edges.size(), 2u);
  EXPECT_EQ(g.problems[0].message, "unsupported schema_version null (expected 1)");
}

TEST(GraphCompiler, RefusesWhatIsNoDefinitionAtAll) {
  EXPECT_THROW(compile(json::array()), GraphDefinitionError);
  EXPECT_THROW(compile(json{{"nodes", json::array()}}), GraphDefinitionError);  // legacy
  EXPECT_THROW(compile(json{{"nodes", json::object()},
                            {"conditional_edges", json::array({{{"source", "a"}, {"mapping", json::object()}}})}}),
               GraphDefinitionError);
}

TEST(GraphCompiler, UpgradeConvertsLegacyConditionalEdgesInBothPlaces) {
  json legacy{
      {"nodes", json::array({{{"name", "a"}, {"type", "tool_dispatch"}}})},
      {"entry_point", "a"},
      {"edges",
       json::array(
           {{{"source", "a"}, {"condition", "has_tool_calls"}, {"mapping", {{"tools", "a"}, {"done", "END"}}}}})},
      {"conditional_edges",
       json::array(
           {{{"source", "a"}, {"condition", "has_tool_calls"}, {"mapping", {{"done", "__END__"}}}, {"note", 1}}})}};
  json up = GraphCompiler::upgrade_to_latest(legacy);
  // Both entries have the same source and condition but are kept apart, the one found among the
  // plain edges first. "END" and "__END__" both turn into "__end__".
  ASSERT_EQ(up["conditional_edges"].size(), 2u);
  for (const auto& c : up["conditional_edges"]) {
    EXPECT_EQ(c["from"], "a");
    EXPECT_FALSE(c.contains("mapping"));
    EXPECT_EQ(c["routes"]["done"], "__end__");
  }
  // A member the upgrade does not know is kept under a prefixed name instead of being dropped.
  EXPECT_EQ(up["conditional_edges"][1]["x-upgraded-note"], 1);
  EXPECT_FALSE(GraphCompiler::is_legacy(up));
  EXPECT_TRUE(compile(up).problems.empty());
}

}  // namespace compiler_test
