// An answer's claim of a pause taken before the answer runs (a program's
// resume, accepted now and run by a scheduler later): of the claims and
// answers of one pause in one process exactly one holds it, and resume_from
// given the claim answers under it.
#include "engine/core/graph/pause_claim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/core/graph/engine.h"
#include "engine/core/graph/errors.h"
#include "engine/core/graph/in_memory_checkpoint_store.h"
#include "tests/cpp/tarvello_graph/fn_node.h"

namespace pause_claim_test {

using namespace tarvello;
using namespace tarvello::graph;

namespace {

struct Paused {
  std::shared_ptr<InMemoryCheckpointStore> store = std::make_shared<InMemoryCheckpointStore>();
  std::unique_ptr<GraphEngine> engine;
  std::string pause;
  std::shared_ptr<std::atomic<int>> answered = std::make_shared<std::atomic<int>>(0);

  Paused() {
    auto ask = [answered = answered](const NodeInput& in) -> NodeResult {
      if (!in.ctx->resume_value) throw NodeInterrupt("approve?", json{{"q", 1}});
      ++*answered;
      NodeResult r;
      r.writes.push_back(ChannelWrite{"answer", *in.ctx->resume_value, ChannelWrite::Mode::REDUCE});
      return r;
    };
    json def = {
        {"nodes", {{"ask", {{"type", "ask"}}}}},
        {"edges", json::array({json{{"from", "__start__"}, {"to", "ask"}}, json{{"from", "ask"}, {"to", "__end__"}}})}};
    engine = fn_graph::build(def, fn_graph::registry_with({{"ask", ask}}), store);
    RunConfig config;
    config.thread_id = "t";
    RunResult r = engine->run(config);
    EXPECT_TRUE(r.interrupted);
    pause = r.checkpoint_id;
  }

  RunResult answer(PauseClaim claim, json value) {
    RunConfig config;
    config.thread_id = "t";
    RunResources resources;
    resources.claim = std::move(claim);
    return engine->resume_from(config, pause, std::move(value), {}, {}, std::move(resources));
  }
};

TEST(PauseClaim, OneClaimOrAnswerOfAPauseHoldsIt) {
  Paused p;
  PauseClaim claim = claim_pause(p.store, p.pause, std::make_shared<CancelToken>());
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim.thread_id(), "t");
  // A second claim, and an answer that claims for itself, are refused while
  // the first is held, having run nothing.
  EXPECT_THROW(claim_pause(p.store, p.pause, std::make_shared<CancelToken>()), std::runtime_error);
  EXPECT_THROW(p.engine->resume("t", "other", {}), std::runtime_error);
  RunResult done = p.answer(std::move(claim), "yes");
  EXPECT_FALSE(done.interrupted);
  EXPECT_EQ(done.output()["channels"]["answer"], "yes");
  // The pause is answered: nothing claims it again.
  EXPECT_THROW(claim_pause(p.store, p.pause, std::make_shared<CancelToken>()), std::runtime_error);
}

// Claims and answers made at once from many threads, as a program host's
// callers and the engine's own resume make them: one holds the pause and goes
// on, every other is refused having run nothing.
TEST(PauseClaim, OfClaimsAndAnswersMadeAtOnceOneGoesOn) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    Paused p;
    std::atomic<int> ready{0}, went_on{0}, refused{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kThreads; ++i)
      callers.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        try {
          // Half claim first and answer under the claim; half answer as
          // resume does, claiming for themselves.
          RunResult r = i % 2 ? p.answer(claim_pause(p.store, p.pause, std::make_shared<CancelToken>()), i)
                              : p.engine->resume("t", i, {});
          if (!r.interrupted) ++went_on;
        } catch (const std::runtime_error&) {
          ++refused;
        }
      });
    for (auto& c : callers) c.join();
    EXPECT_EQ(went_on.load(), 1) << "round " << round;
    EXPECT_EQ(refused.load(), kThreads - 1) << "round " << round;
    EXPECT_EQ(p.answered->load(), 1) << "round " << round;
  }
}

TEST(PauseClaim, AClaimDroppedUnusedLeavesThePauseOpen) {
  Paused p;
  { PauseClaim claim = claim_pause(p.store, p.pause, std::make_shared<CancelToken>()); }
  RunResult done = p.engine->resume("t", "later", {});
  EXPECT_EQ(done.output()["channels"]["answer"], "later");
}

TEST(PauseClaim, AClaimAnswersOnlyItsOwnThread) {
  Paused p;
  Paused other;
  PauseClaim claim = claim_pause(other.store, other.pause, std::make_shared<CancelToken>());
  EXPECT_THROW(p.answer(std::move(claim), "yes"), std::invalid_argument);
  EXPECT_THROW(claim_pause(p.store, "no-such-checkpoint", nullptr), std::runtime_error);
}

}  // namespace

}  // namespace pause_claim_test
