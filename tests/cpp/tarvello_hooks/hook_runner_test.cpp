/*
 * Checks how hooks bound to a phase are selected, ordered, retried and journaled, and how a
 * failure or a stop reaches the code that fired the phase. The fixture joins a real registry,
 * runner and in-memory journal to a scripted executor, which logs each attempt as "id#attempt".
 * Firing a phase runs the admitted hooks through that executor, so the tests read the outcome from
 * the call log, the journal and the exception thrown.
 */
#include "engine/core/hooks/hook_runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/hooks/hook_errors.h"

namespace hook_runner_test {

using namespace tarvello;

namespace {

HookDefinition hook(std::string id, std::uint32_t priority, HookFailureMode mode = HookFailureMode::FailClosed,
                    HookIdempotency idempotency = HookIdempotency::Idempotent) {
  HookDefinitionData d;
  d.definition_id = std::move(id);
  d.target_id = "target";
  d.phase = HookPhase::CheckpointPublished;
  d.priority = priority;
  d.failure_mode = mode;
  d.idempotency = idempotency;
  return HookDefinition::create(std::move(d));
}

// The executor keeps a pointer to the fixture, so the fixture must outlive the runtime it builds.
// The flags are read at each call and may be set at any time before firing.
struct Fixture {
  std::vector<std::string> calls;
  bool fail = false;
  bool stop = false;  // the executor reports its target stopped by the host
  std::shared_ptr<InMemoryHookJournal> journal = std::make_shared<InMemoryHookJournal>();

  std::shared_ptr<HookRuntime> runtime(const std::vector<HookDefinition>& definitions) {
    // The lookup knows just one target, "target"; nullopt for other ids is what makes admission
    // refuse them.
    auto registry = std::make_shared<HookRegistry>(
        [](std::string_view id) -> std::optional<HookTargetContract> {
          if (id != "target") return std::nullopt;
          return HookTargetContract{nullptr, {}, ToolEffectClass::ExternalWrite};
        },
        std::set<std::string>{});
    // A refused definition throws here, so runtime() fails before a runner exists.
    for (const auto& d : definitions) registry->admit(d);
    HookExecutor executor = [this](const HookInvocation& invocation, const RuntimeEvent&, std::uint32_t attempt,
                                   ToolExecutionContext) -> asio::awaitable<HookExecutionAttempt> {
      // Logged before the outcome is decided, so failed and stopped attempts show up in the log
      // too.
      calls.push_back(invocation.definition_id + "#" + std::to_string(attempt));
      if (stop) throw HookTargetStopped(std::make_exception_ptr(std::out_of_range("interrupted")));
      HookExecutionReceiptData data;
      data.invocation_id = invocation.invocation_id;
      data.attempt = attempt;
      // An ordinary failure is a receipt with status Failed, not an exception; only a stop is
      // thrown.
      data.status = fail ? HookExecutionStatus::Failed : HookExecutionStatus::Succeeded;
      data.success = !fail;
      data.error = fail ? "broken" : "";
      co_return HookExecutionAttempt{HookExecutionReceipt::create(std::move(data)), {}};
    };
    auto runner = std::make_shared<MandatoryHookRunner>(journal, registry, executor, HookArtifactSink{}, "runner");
    return std::make_shared<HookRuntime>(runner, std::chrono::milliseconds(60000));
  }
};

}  // namespace

TEST(HookRunner, RunsSelectedHooksByPriorityThenId) {
  Fixture f;
  // Given out of order on purpose: z goes first with priority 1, then a and b, which share
  // priority 2, go by id.
  auto rt = f.runtime({hook("b", 2), hook("z", 1), hook("a", 2)});
  rt->fire_blocking(HookPhase::CheckpointPublished, RuntimeEvent{"checkpoint", "owner", "run", json::object()});
  // No hook is bound to this phase, so it adds neither a call nor a journal entry.
  rt->fire_blocking(HookPhase::RunFailed, RuntimeEvent{"failed", "owner", "run", json::object()});
  EXPECT_EQ(f.calls, (std::vector<std::string>{"z#1", "a#1", "b#1"}));
  EXPECT_EQ(f.journal->entries().size(), 3u);
}

TEST(HookRunner, RetriesIdempotentFailuresAndBlocksWhenFailClosed) {
  Fixture f;
  f.fail = true;
  // "soft" is not idempotent and gets one attempt, and its Continue mode lets the phase go on.
  // "hard" is idempotent and gets three attempts; being FailClosed, it then blocks the boundary.
  auto rt = f.runtime({hook("soft", 1, HookFailureMode::Continue, HookIdempotency::NonIdempotent), hook("hard", 2)});
  EXPECT_THROW(rt->fire_blocking(HookPhase::CheckpointPublished, RuntimeEvent{"c", "o", "r", json()}),
               HookBoundaryBlocked);
  EXPECT_EQ(f.calls, (std::vector<std::string>{"soft#1", "hard#1", "hard#2", "hard#3"}));
  for (const auto& receipt : f.journal->entries()) EXPECT_EQ(receipt.data().status, HookExecutionStatus::Failed);
}

// A target stopped by its host is no failure: not retried, not journaled,
// not turned into a block or carried on from, whatever the failure mode.
TEST(HookRunner, AStoppedTargetEndsThePhaseWithItsCause) {
  for (auto mode : {HookFailureMode::FailClosed, HookFailureMode::Continue}) {
    Fixture f;
    f.stop = true;
    auto rt = f.runtime({hook("first", 1, mode), hook("second", 2, mode)});
    try {
      rt->fire_blocking(HookPhase::CheckpointPublished, RuntimeEvent{"c", "o", "r", json()});
      ADD_FAILURE() << "no stop";
    } catch (const HookTargetStopped& stopped) {
      // The stop carries the host's original exception, which keeps its own type when rethrown.
      EXPECT_THROW(std::rethrow_exception(stopped.cause()), std::out_of_range);
    }
    // These hooks are idempotent by default, so a stop counted as a failure would show "first#2"
    // here, and Continue would let "second" run.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"first#1"}));
    EXPECT_TRUE(f.journal->entries().empty());
  }
}

TEST(HookRegistry, RefusesWhatTheContractDoesNotAllow) {
  Fixture f;
  // The ids alone clash; different priorities don't make the two definitions distinct.
  EXPECT_THROW(f.runtime({hook("x", 1), hook("x", 2)}), std::invalid_argument);
  HookDefinitionData d;
  d.definition_id = "stranger";
  d.target_id = "unknown";
  EXPECT_THROW(f.runtime({HookDefinition::create(d)}), std::invalid_argument);
  // With a known target, the capability is the only thing left to refuse: neither the target's
  // contract nor the registry in the fixture names "root".
  d.target_id = "target";
  d.required_capabilities = {"root"};
  EXPECT_THROW(f.runtime({HookDefinition::create(d)}), std::invalid_argument);
}

}  // namespace hook_runner_test
