/*
 * Checks which findings the graph validator reports for graph definitions written as JSON. The
 * tests build a definition with small helpers, compile it with a default context and validate the
 * result, and most then compare the findings as a set of "code path" strings. Malformed
 * definitions take the same way, so the tests also depend on compilation passing bad pieces on to
 * the validator instead of throwing.
 */
#include "engine/core/graph/validator.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/core/graph/node_context.h"

namespace validator_test {

using namespace tarvello;
using namespace tarvello::graph;

namespace {

// The source is JSON because it may be one node name or an array of names; an array makes the edge
// a join that waits for all of them.
json edge(json from, const char* to) { return json{{"from", std::move(from)}, {"to", to}}; }

json graph_of(json nodes, json edges) { return json{{"nodes", std::move(nodes)}, {"edges", std::move(edges)}}; }

json node() { return json{{"type", "tool_dispatch"}}; }

ValidationReport check(const json& d) { return GraphValidator::validate(GraphCompiler::compile(d, NodeContext{})); }

// Turns the findings of one severity into entries such as "E3 nodes.b". Being a set, it ignores
// order and repeats, and message texts are not compared.
std::set<std::string> codes(const ValidationReport& r, const char* severity = "error") {
  std::set<std::string> out;
  for (const auto& d : r.diagnostics)
    if (d.severity == severity) out.insert(d.code + " " + d.path);
  return out;
}

}  // namespace

TEST(GraphValidator, CleanGraphHasNoFindings) {
  auto r = check(graph_of({{"a", node()}}, json::array({edge("__start__", "a"), edge("a", "__end__")})));
  EXPECT_FALSE(r.has_errors());
  EXPECT_TRUE(r.diagnostics.empty());
  EXPECT_EQ(r.summary(), "no findings");
}

TEST(GraphValidator, CatalogueOfErrors) {
  // Node b has an unknown type (E3), edge 1 leads to a missing node (E4), and the join at edge 2
  // lists the same source twice (E10).
  json d = graph_of({{"a", node()}, {"b", {{"type", "nope"}}}},
                    json::array({edge("__start__", "a"), edge("a", "ghost"), edge(json::array({"a", "a"}), "b")}));
  d["channels"] = {{"c", {{"reducer", "nope"}}}};
  // One conditional edge gives two findings: E9 for its unknown condition, and E5 for its route x,
  // whose target doesn't exist.
  d["conditional_edges"] = json::array({{{"from", "a"}, {"condition", "nope"}, {"routes", {{"x", "ghost"}}}}});
  EXPECT_EQ(codes(check(d)), (std::set<std::string>{"E3 nodes.b", "E4 edges[1]", "E10 edges[2]", "E8 channels.c",
                                                    "E9 conditional_edges[0]", "E5 conditional_edges[0].routes.x"}));
  // No edge leaves __start__ here, so the finding belongs to the edge list as a whole and its path
  // has no index.
  EXPECT_EQ(codes(check(graph_of({{"a", node()}}, json::array({edge("a", "__end__")})))),
            (std::set<std::string>{"E6 edges"}));
}

TEST(GraphValidator, JoinWhoseSourceNoEdgeReachesIsAnError) {
  // b is reached by nothing, so the join into c would wait for ever.
  json d = graph_of({{"a", node()}, {"b", node()}, {"c", node()}},
                    json::array({edge("__start__", "a"), edge(json::array({"a", "b"}), "c"), edge("c", "__end__")}));
  auto r = check(d);
  EXPECT_EQ(codes(r), (std::set<std::string>{"E10 edges[1]"}));
  EXPECT_EQ(r.errors()[0]->witness, (json{{"barrier", "c"}, {"source", "b"}}));
  // Reached: clean, and a join straight into __end__ is allowed.
  d["edges"].push_back(edge("__start__", "b"));
  d["edges"].push_back(edge(json::array({"a", "b"}), "__end__"));
  EXPECT_FALSE(check(d).has_errors());
}

TEST(GraphValidator, MalformedPiecesAndSubgraphsAreReported) {
  json d = graph_of({{"a", node()}, {"s", {{"type", "subgraph"}}}},
                    json::array({edge("__start__", "a"), edge("a", "s"), edge("s", "__end__")}));
  d["schema_version"] = nullptr;
  // Findings inside a nested definition carry the outer path in front: node x of t's subgraph is
  // reported under nodes.t.config.definition.nodes.x.
  d["nodes"]["t"] = {
      {"type", "subgraph"},
      {"config", {{"definition", graph_of({{"x", {{"type", "nope"}}}}, json::array({edge("__start__", "x")}))}}}};
  d["nodes"]["u"] = {{"type", "subgraph"}, {"config", {{"definition", 5}}}};
  d["edges"].push_back(edge("s", "t"));
  d["edges"].push_back(edge("s", "u"));
  auto found = codes(check(d));
  EXPECT_TRUE(found.count("E2 schema_version"));
  EXPECT_TRUE(found.count("E2 nodes.s.config.definition"));
  EXPECT_TRUE(found.count("E3 nodes.t.config.definition.nodes.x"));
  EXPECT_TRUE(found.count("E2 nodes.u.config.definition"));
}

TEST(GraphValidator, WarningsForUnreachableAndDeadEnds) {
  // An edge out of "lost" doesn't make it reachable, hence E7; "a" is reached but has no way on,
  // hence E11.
  auto r = check(graph_of({{"a", node()}, {"lost", node()}}, json::array({edge("__start__", "a"), edge("lost", "a")})));
  EXPECT_FALSE(r.has_errors());
  // "lost", reached by no edge, may be a Send target: run as several tasks, its
  // appends to the undeclared (reducer-less) "messages" channel would fail the step.
  EXPECT_EQ(codes(r, "warning"), (std::set<std::string>{"E7 nodes.lost", "E11 nodes.a", "E12 nodes.lost"}));
}

}  // namespace validator_test
