// An answer's claim of a pause taken before the answer runs (a program's
// resume, accepted now and run by a scheduler later): of the claims and
// answers of one pause in one process exactly one holds it, and resume_from
// given the claim answers under it.
#include "engine/core/graph/pause_claim.h"

#include <gtest/gtest.h>

#include <stdexcept>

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

  Paused() {
    auto ask = [](const NodeInput& in) -> NodeResult {
      if (!in.ctx->resume_value) throw NodeInterrupt("approve?", json{{"q", 1}});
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
