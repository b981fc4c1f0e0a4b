// Program sources and the sandbox's limits, without Python.
#include <gtest/gtest.h>

#include "engine/program/javascript_sandbox.h"
#include "engine/program/program_source.h"

namespace tarvello::program {
namespace {

TEST(ProgramSourceRecord, ParsesBackAndChecksItsHash) {
  auto source = ProgramSource::from_javascript("p.js", "program.output(1);", {}, {}, {});
  auto again = ProgramSource::parse(source.serialize_canonical());
  EXPECT_EQ(again.serialize_canonical(), source.serialize_canonical());
  std::string tampered = source.serialize_canonical();
  tampered.replace(tampered.find("output(1)"), 9, "output(2)");
  EXPECT_THROW(ProgramSource::parse(tampered), std::invalid_argument);
  EXPECT_THROW(ProgramSource::from_javascript("p.js", "\xc3(", {}, {}, {}), std::invalid_argument);
}

SandboxLimits small_limits() { return SandboxLimits{8u << 20, 256u << 10, 1000000, 10000, 1u << 20}; }

TEST(Sandbox, DeclaresAProgram) {
  auto out = run_authoring_script(
      "p.js", "program.core('c', program.graph('g').node('a', 'x').chain(START, 'a', END));", small_limits());
  ASSERT_TRUE(out.program) << (out.diagnostics.empty() ? "" : out.diagnostics[0].message);
  EXPECT_EQ((*out.program)["cores"][0]["definition"]["nodes"]["a"]["type"], "x");
}

TEST(Sandbox, LimitsEndScripts) {
  struct Case {
    const char* script;
    const char* code;
  };
  for (const Case& c : {Case{"for(;;){}", "instruction_budget"}, Case{"function f(){return f()+1} f()", "stack_limit"},
                        Case{"const a=[]; for(;;) a.push('x'.repeat(1<<16)+a.length)", "memory_limit"},
                        Case{"let x = ;", "syntax_error"}}) {
    auto out = run_authoring_script("p.js", c.script, small_limits());
    ASSERT_FALSE(out.program) << c.script;
    ASSERT_EQ(out.diagnostics.size(), 1u) << c.script;
    EXPECT_EQ(out.diagnostics[0].code, c.code) << c.script << ": " << out.diagnostics[0].message;
  }
}

}  // namespace
}  // namespace tarvello::program
