// Program sources, the sandbox's limits and admission, without Python.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/program/catalog.h"
#include "engine/program/javascript_sandbox.h"
#include "engine/program/program_source.h"
#include "engine/program/registry_snapshot.h"

namespace tarvello::program::program_records_test {
namespace {

// Checks program sources, scripts and admission with plain values and no runtime. A source record
// is written and parsed back, a script run in this process must yield either a program text or one
// coded diagnostic, and names inside nested subgraphs must reach both the executable walk and the
// admission profile. The sandbox tests share run_script and its fixed limits; the subgraph tests
// share with_subgraph, which can wrap its own result to add a level.
TEST(ProgramSourceRecord, ParsesBackAndChecksItsHash) {
  auto source = ProgramSource::from_javascript("p.js", "program.output(1);", {}, {}, {});
  auto again = ProgramSource::parse(source.serialize_canonical());
  EXPECT_EQ(again.serialize_canonical(), source.serialize_canonical());
  std::string tampered = source.serialize_canonical();
  // Both strings are 9 characters long, so one digit changes and the text stays valid JSON; the
  // refusal has to come from the recorded hash.
  tampered.replace(tampered.find("output(1)"), 9, "output(2)");
  EXPECT_THROW(ProgramSource::parse(tampered), std::invalid_argument);
  // Byte 0xC3 opens a two-byte UTF-8 sequence and "(" cannot continue it, so the source is refused
  // before any record exists.
  EXPECT_THROW(ProgramSource::from_javascript("p.js", "\xc3(", {}, {}, {}), std::invalid_argument);
}

// The script run as the sandbox helper runs it, in this process.
ScriptOutcome run_script(const char* text) {
  SandboxLimits limits{8u << 20, 256u << 10, 1000000, 10000, 1u << 20};
  // The deadline is a point on the monotonic clock, not a duration: now plus 10,000,000,000 ns,
  // which is ten seconds.
  return run_authoring_script(ScriptRequest{"p.js", text, limits, monotonic_now_ns() + 10'000'000'000}, nullptr);
}

TEST(Sandbox, DeclaresAProgram) {
  auto out = run_script("program.core('c', program.graph('g').node('a', 'x').chain(START, 'a', END));");
  ASSERT_TRUE(out.program_text) << (out.diagnostics.empty() ? "" : out.diagnostics[0].message);
  EXPECT_EQ(json::parse(*out.program_text)["cores"][0]["definition"]["nodes"]["a"]["type"], "x");
}

TEST(Sandbox, LimitsEndScripts) {
  struct Case {
    const char* script;
    const char* code;
  };
  // The +1 keeps f's recursion from being a tail call, and appending a.length makes each pushed
  // string distinct while the array keeps it alive.
  for (const Case& c : {Case{"for(;;){}", "instruction_budget"}, Case{"function f(){return f()+1} f()", "stack_limit"},
                        Case{"const a=[]; for(;;) a.push('x'.repeat(1<<16)+a.length)", "memory_limit"},
                        Case{"let x = ;", "syntax_error"}}) {
    auto out = run_script(c.script);
    ASSERT_FALSE(out.program_text) << c.script;
    ASSERT_EQ(out.diagnostics.size(), 1u) << c.script;
    EXPECT_EQ(out.diagnostics[0].code, c.code) << c.script << ": " << out.diagnostics[0].message;
  }
}

// A core whose node "s" runs `inner` as a subgraph.
json with_subgraph(json inner) {
  return json{{"nodes", {{"s", {{"type", "subgraph"}, {"config", {{"definition", std::move(inner)}}}}}}},
              {"edges", json::array({{{"from", "__start__"}, {"to", "s"}}, {{"from", "s"}, {"to", "__end__"}}})}};
}

TEST(NamedExecutables, AreFoundInsideSubgraphsAtAnyDepth) {
  json leaf{{"nodes", {{"m", {{"type", "mystery"}}}}},
            {"channels", {{"c", {{"reducer", "merge"}}}}},
            {"conditional_edges", json::array({{{"from", "m"}, {"condition", "pick"}}})}};
  std::vector<std::pair<ExecutableKind, std::string>> seen;
  for_each_named_executable(with_subgraph(with_subgraph(leaf)),
                            [&](ExecutableKind kind, const std::string& name) { seen.emplace_back(kind, name); });
  // Sorting removes the visiting order but keeps duplicates: two wrappers give two "subgraph"
  // entries. The expected list relies on Node, Reducer and Condition comparing in that order.
  std::sort(seen.begin(), seen.end());
  using P = std::pair<ExecutableKind, std::string>;
  EXPECT_EQ(seen, (std::vector<P>{P{ExecutableKind::Node, "mystery"}, P{ExecutableKind::Node, "subgraph"},
                                  P{ExecutableKind::Node, "subgraph"}, P{ExecutableKind::Reducer, "merge"},
                                  P{ExecutableKind::Condition, "pick"}}));
}

TEST(Admission, RefusesWhatASubgraphNamesAndTheProfileDoesNotAllow) {
  RegistrySnapshot registry = RegistrySnapshotBuilder().build();
  AdmissionProfile profile = AdmissionProfileBuilder()
                                 .id("p")
                                 .semantic_version("1.0.0")
                                 .registry(registry)
                                 .allow_source_kind(SourceKind::JavaScript)
                                 .allow_effect_mode(EffectMode::Declared)
                                 .build();
  BundleContent content;
  content.registry_fingerprint = registry.fingerprint();
  content.cores.push_back({"main", "", with_subgraph(json{{"nodes", {{"m", {{"type", "mystery"}}}}}})});
  // The enclosing "subgraph" node is not listed in the profile either, yet the exact comparison
  // expects a refusal for "mystery" alone.
  auto refusals = profile.refusals(ProgramBundle(std::move(content)));
  EXPECT_EQ(refusals, std::vector<std::string>{"node 'mystery' is not allowed by the admission profile"});
}

}  // namespace
}  // namespace tarvello::program::program_records_test
