// The program runtime's scheduler threads: runs started, cancelled and shut
// down from other threads while nodes run (make tsan runs this under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "engine/core/graph/checkpoint_store.h"
#include "engine/core/graph/errors.h"
#include "engine/core/graph/in_memory_checkpoint_store.h"
#include "engine/core/graph/pause_claim.h"
#include "engine/program/catalog.h"
#include "engine/program/compiler.h"
#include "engine/program/javascript_sandbox.h"
#include "engine/program/runtime.h"
#include "engine/program/sandbox_process.h"

namespace tarvello::program::runtime_test {
namespace {

using namespace std::chrono_literals;

// The compiles of this binary run their scripts in the helper of this build.
const bool kSandboxHelperNamed = (use_sandbox_helper(TARVELLO_TEST_SANDBOX_HELPER), true);

// A node that waits until the test opens the gate (or a second has passed),
// then counts itself.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> passed{0};
};

class GateNode : public graph::GraphNode {
 public:
  GateNode(std::string name, std::shared_ptr<Gate> gate) : name_(std::move(name)), gate_(std::move(gate)) {}
  asio::awaitable<graph::NodeResult> run(graph::NodeInput) override {
    auto until = std::chrono::steady_clock::now() + 1s;
    while (!gate_->open.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    gate_->passed.fetch_add(1);
    co_return graph::NodeResult{};
  }
  std::string get_name() override { return name_; }

 private:
  std::string name_;
  std::shared_ptr<Gate> gate_;
};

ProgramCompilerConfig compiler_config() {
  ProgramCompilerConfig c;
  c.compiler_build_id = "runtime-test";
  c.memory_limit_bytes = 32u << 20;
  c.stack_limit_bytes = 512u << 10;
  c.instruction_budget = 1000000;
  c.wall_time_limit_ms = 60000;
  c.output_limit_bytes = 16u << 20;
  c.config_version = "test";
  c.javascript_engine_build_digest = javascript_engine_build_digest();
  c.javascript_engine_build_config = "test";
  c.profile = "sealed-v1";
  c.runtimes_per_compile = 1;
  c.realms_per_runtime = 1;
  return c;
}

// Pauses for an answer, then writes nothing.
class AskNode : public graph::GraphNode {
 public:
  explicit AskNode(std::string name) : name_(std::move(name)) {}
  asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override {
    if (!input.ctx->resume_value) throw graph::NodeInterrupt("approve?", json{{"q", 1}});
    co_return graph::NodeResult{};
  }
  std::string get_name() override { return name_; }

 private:
  std::string name_;
};

// One owner scope's catalog with a one-node program admitted (a gate node, or
// one that asks), and a runtime with three scheduler threads.
struct Host {
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<const RegistrySnapshot> registry;
  std::shared_ptr<ProgramCatalog> catalog;
  std::optional<ProgramVersion> version;
  std::shared_ptr<graph::InMemoryCheckpointStore> store = std::make_shared<graph::InMemoryCheckpointStore>();
  std::unique_ptr<ProgramRuntime> runtime;

  explicit Host(const char* node = "gate") {
    RegistrySnapshotBuilder b;
    ExecutableManifest manifest{ExecutableKind::Node,      "gate", "1", "d", 0, "test", {}, {}, {},
                                ExecutionGuarantee::Strict};
    b.add_node(
        manifest,
        [gate = gate](const std::string& name, const json&, const graph::NodeContext&) {
          return std::make_unique<GateNode>(name, gate);
        },
        json{{"type", "object"}}, json::object(), IdentityResolver{});
    ExecutableManifest asking{ExecutableKind::Node, "ask", "1", "d", 0, "test", {}, {}, {}, ExecutionGuarantee::Strict};
    b.add_node(
        asking,
        [](const std::string& name, const json&, const graph::NodeContext&) { return std::make_unique<AskNode>(name); },
        json{{"type", "object"}}, json::object(), IdentityResolver{});
    registry = std::make_shared<const RegistrySnapshot>(std::move(b).build());
    auto profile_builder = AdmissionProfileBuilder();
    profile_builder.id("profile").semantic_version("1.0.0").registry(*registry).mode(AdmissionMode::Enforce);
    profile_builder.max_program_schema_version(4).minimum_execution_guarantee(ExecutionGuarantee{2});
    profile_builder.allow_source_kind(SourceKind{2}).allow_effect_mode(EffectMode::Declared);
    for (const auto& identity : registry->identities()) profile_builder.allow_executable(identity);
    AdmissionProfile profile = profile_builder.build();
    PolicySnapshot policy = PolicySnapshotBuilder()
                                .id("policy")
                                .semantic_version("1.0.0")
                                .owner_scope("o")
                                .admission_profile(profile)
                                .budget_ceiling(BudgetLimits{})
                                .minimum_execution_guarantee(ExecutionGuarantee{2})
                                .build();
    catalog = std::make_shared<ProgramCatalog>(CatalogConfig{
        std::make_shared<InMemoryProgramStore>(), registry, std::make_shared<EngineGenerationCache>(), "runtime-test"});
    ProgramCompiler compiler(*registry, compiler_config());
    auto source = ProgramSource::from_javascript(
        "p.js", std::string("program.core('m', program.graph('g').node('a', '") + node + "').chain(START, 'a', END));",
        {}, {}, {});
    version = catalog->admit(compiler.compile(source), ProgramAdmission{"o", profile, policy, {}});
    runtime = std::make_unique<ProgramRuntime>(
        RuntimeConfig{catalog, store, std::make_shared<InMemoryProgramTransitionStore>(), 3, nullptr});
  }

  ProgramHandle start() { return runtime->start("o", *version, ProgramInvocation{json::object(), {}, "t", {}}); }
};

TEST(ProgramRuntime, RunsOnItsSchedulersWhileOtherThreadsStartCancelAndWait) {
  Host host;
  std::vector<ProgramHandle> handles;
  for (int i = 0; i < 6; ++i) handles.push_back(host.start());
  ASSERT_TRUE(handles[5].cancel());  // still queued behind three running programs
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    host.gate->open = true;
  });
  std::vector<std::thread> waiters;
  std::atomic<int> completed{0};
  for (auto& handle : handles)
    waiters.emplace_back([&, handle]() mutable {
      if (handle.wait().status() == ProgramTerminalStatus::Completed) completed.fetch_add(1);
    });
  for (auto& t : waiters) t.join();
  opener.join();
  EXPECT_EQ(completed.load(), 5);
  EXPECT_EQ(host.gate->passed.load(), 5);
}

TEST(ProgramRuntime, ShutdownCancelsWhatIsOpenAndJoinsBusySchedulers) {
  Host host;
  std::vector<ProgramHandle> handles;
  for (int i = 0; i < 5; ++i) handles.push_back(host.start());
  std::this_thread::sleep_for(20ms);  // three programs wait in the gate, two in the queue
  std::thread second_shutdown([&] { host.runtime->shutdown(); });
  host.runtime->shutdown();
  second_shutdown.join();
  for (auto& handle : handles) EXPECT_EQ(handle.wait().status(), ProgramTerminalStatus::Cancelled);
  EXPECT_THROW(host.start(), std::logic_error);
}

// A program's resume claims its core's pause as every answer does, through
// the engine: while another answer of the process holds that pause, the
// resume is refused at once, having queued nothing; once it is free, the
// resume goes on.
TEST(ProgramRuntime, AResumeIsTheEnginesClaimOfTheCoresPause) {
  Host host("ask");
  ProgramResult paused = host.start().wait();
  ASSERT_EQ(paused.status(), ProgramTerminalStatus::Interrupted);
  ASSERT_TRUE(paused.checkpoint());
  auto answer = [&] { return host.runtime->resume("o", paused.run_id(), ProgramResume{"yes", "t", nullptr, ""}); };
  {
    graph::PauseClaim held = graph::claim_pause(host.store, paused.checkpoint()->checkpoint_id, nullptr);
    EXPECT_THROW(answer(), std::invalid_argument);
  }
  EXPECT_EQ(answer().wait().status(), ProgramTerminalStatus::Completed);
  EXPECT_THROW(answer(), std::invalid_argument);  // consumed
}

}  // namespace
}  // namespace tarvello::program::runtime_test
