// The super-step loop's rules: joins (also into __end__), routes that match
// nothing, cancellation observed during the last step, the rest of a run
// that goes on through the caller's awaiter.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "engine/core/graph/engine.h"
#include "engine/core/graph/errors.h"
#include "engine/core/graph/checkpoint_store.h"
#include "tests/cpp/tarvello_graph/fn_node.h"

namespace runner_test {

using namespace tarvello;
using namespace tarvello::graph;
using fn_graph::FnNode;

namespace {

std::unique_ptr<GraphEngine> build(const json& def, FnNode::Fn fn, std::shared_ptr<CheckpointStore> store = nullptr) {
  return fn_graph::build(def, fn_graph::registry_with({{"fn", std::move(fn)}}), std::move(store));
}

json edge(json from, const char* to) { return json{{"from", std::move(from)}, {"to", to}}; }

NodeResult log_name(const NodeInput& in) {
  NodeResult r;
  r.writes.push_back(ChannelWrite{"log", json::array({in.ctx->step}), ChannelWrite::Mode::REDUCE});
  return r;
}

}  // namespace

TEST(Runner, JoinIntoTheEndEndsTheRun) {
  json def{{"channels", {{"log", {{"reducer", "append"}, {"default", json::array()}}}}},
           {"nodes", {{"a", {{"type", "fn"}}}, {"b", {{"type", "fn"}}}}},
           {"edges",
            json::array({edge("__start__", "a"), edge("__start__", "b"), edge(json::array({"a", "b"}), "__end__")})}};
  auto engine = build(def, log_name, std::make_shared<InMemoryCheckpointStore>());
  RunConfig config;
  config.thread_id = "j";
  RunResult r = engine->run(config);
  EXPECT_EQ(r.status(), RunStatus::Completed);
  EXPECT_EQ(r.execution_trace.size(), 2u);
  auto latest = engine->checkpoint_store()->load_latest("j");
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->barrier_state.empty());  // the join fired and was cleared
}

TEST(Runner, RouteMatchingNothingFailsAtTheStart) {
  json def{{"nodes", {{"a", {{"type", "fn"}}}}},
           {"edges", json::array({edge("a", "__end__")})},
           {"conditional_edges",
            json::array({{{"from", "__start__"}, {"condition", "route_channel"}, {"routes", {{"go", "a"}}}}})}};
  auto engine = build(def, log_name);
  RunConfig config;
  config.input = json{{"route", "elsewhere"}};
  EXPECT_THROW(engine->run(config), std::runtime_error);
  config.input = json{{"route", "go"}};
  EXPECT_EQ(engine->run(config).execution_trace, std::vector<std::string>{"a"});
}

TEST(Runner, CancellationDuringTheLastStepEndsCancelled) {
  json def{{"nodes", {{"a", {{"type", "fn"}}}}},
           {"edges", json::array({edge("__start__", "a"), edge("a", "__end__")})}};
  auto store = std::make_shared<InMemoryCheckpointStore>();
  auto engine = build(
      def,
      [](const NodeInput& in) {
        in.ctx->cancel_token->cancel();
        return NodeResult{};
      },
      store);
  RunConfig config;
  config.thread_id = "c";
  EXPECT_THROW(engine->run(config), CancelledException);
  for (const auto& c : store->list("c", 10)) EXPECT_NE(c.interrupt_phase, CheckpointPhase::Completed);
}

namespace {
// A node whose calls take turns under one process-wide lock, as an
// interpreter's do, and each wait (with the lock released) until every task of
// its step has started: the step finishes only if the stall watcher brings in
// a thread for each waiting task.
class WaitingLockedNode : public GraphNode {
 public:
  struct Meeting {
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t count = 0;
  };
  WaitingLockedNode(std::string name, std::shared_ptr<Meeting> meeting, std::size_t expected)
      : name_(std::move(name)), meeting_(std::move(meeting)), expected_(expected) {}
  asio::awaitable<NodeResult> run(NodeInput in) override { co_return run_now(in); }
  bool runs_now() const noexcept override { return true; }
  bool runs_under_global_lock() const noexcept override { return true; }
  NodeResult run_now(NodeInput) override {
    std::unique_lock<std::mutex> lock(meeting_->mutex);
    ++meeting_->count;
    meeting_->arrived.notify_all();
    // Generous: the watcher reacts within a millisecond or so.
    if (!meeting_->arrived.wait_for(lock, std::chrono::seconds(30), [&] { return meeting_->count >= expected_; }))
      throw std::runtime_error("the other tasks of the step never started");
    return NodeResult{};
  }
  std::string get_name() override { return name_; }

 private:
  std::string name_;
  std::shared_ptr<Meeting> meeting_;
  std::size_t expected_;
};
}  // namespace

TEST(Runner, StalledStepOfLockedNodesGetsAThreadPerWaitingTask) {
  constexpr std::size_t kTasks = 3;
  auto meeting = std::make_shared<WaitingLockedNode::Meeting>();
  auto registry = std::make_shared<GraphRegistry>();
  registry->register_type("wait", [&](const std::string& name, const json&, const NodeContext&) {
    return std::make_unique<WaitingLockedNode>(name, meeting, kTasks);
  });
  json def{{"nodes", {{"a", {{"type", "wait"}}}, {"b", {{"type", "wait"}}}, {"c", {{"type", "wait"}}}}},
           {"edges", json::array({edge("__start__", "a"), edge("__start__", "b"), edge("__start__", "c"),
                                  edge(json::array({"a", "b", "c"}), "__end__")})}};
  auto engine = fn_graph::build(def, registry);
  engine->set_worker_count(kTasks);
  RunResult r = engine->run(RunConfig{});
  EXPECT_EQ(r.status(), RunStatus::Completed);
  EXPECT_EQ(r.execution_trace, (std::vector<std::string>{"a", "b", "c"}));
}

// The rest of a run that awaits goes through the caller's awaiter, owning all
// it works on: it may go on on another thread after the caller has left.
TEST(Runner, AnAwaitingRunGoesOnThroughTheAwaiterAfterTheCallerLeft) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  json def{{"channels", {{"log", {{"reducer", "append"}, {"default", json::array()}}}}},
           {"nodes", {{"a", {{"type", "fn"}}}, {"b", {{"type", "fn"}}}}},
           {"edges", json::array({edge("__start__", "a"), edge("a", "b"), edge("b", "__end__")})}};
  auto engine = build(
      def,
      [&](const NodeInput& in) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return release; });
        return log_name(in);
      },
      std::make_shared<InMemoryCheckpointStore>());
  std::optional<RunResult> finished;
  std::thread rest_thread;
  RunAwaiter leaves = [&](std::function<RunResult()> rest, AwaitKind) -> RunResult {
    rest_thread = std::thread([&, rest = std::move(rest)] { finished.emplace(rest()); });
    throw std::runtime_error("the caller left");
  };
  {
    RunConfig config;
    config.thread_id = "left";
    AwaitElsewhere scope(leaves);
    EXPECT_THROW(engine->run(config), std::runtime_error);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  rest_thread.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->execution_trace, (std::vector<std::string>{"a", "b"}));
  // The scope is over: the next run awaits on its own thread.
  RunConfig again;
  again.thread_id = "here";
  EXPECT_EQ(engine->run(again).execution_trace.size(), 2u);
}

// A resume whose rest fails after its caller left gives the pause it claimed
// back from where the rest ends: the answer can be given again.
TEST(Runner, AnAnswerThatFailsAfterTheCallerLeftGivesItsPauseBack) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  bool fail = true;
  json def{{"channels", {{"log", {{"reducer", "append"}, {"default", json::array()}}}}},
           {"nodes", {{"ask", {{"type", "fn"}}}}},
           {"edges", json::array({edge("__start__", "ask"), edge("ask", "__end__")})}};
  auto engine = build(
      def,
      [&](const NodeInput& in) {
        if (!in.ctx->resume_value) throw NodeInterrupt("approve?", json{{"q", 1}});
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return release; });
        if (fail) throw std::runtime_error("late failure");
        return log_name(in);
      },
      std::make_shared<InMemoryCheckpointStore>());
  RunConfig config;
  config.thread_id = "t";
  ASSERT_TRUE(engine->run(config).interrupted);
  std::thread rest_thread;
  bool rest_failed = false;
  RunAwaiter leaves = [&](std::function<RunResult()> rest, AwaitKind) -> RunResult {
    rest_thread = std::thread([&, rest = std::move(rest)] {
      try {
        rest();
      } catch (const std::exception&) {
        rest_failed = true;
      }
    });
    throw std::runtime_error("the caller left");
  };
  {
    AwaitElsewhere scope(leaves);
    EXPECT_THROW(engine->resume("t", "yes", {}), std::runtime_error);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  rest_thread.join();
  EXPECT_TRUE(rest_failed);
  fail = false;
  RunResult answered = engine->resume("t", "yes", {});
  EXPECT_FALSE(answered.interrupted);
  EXPECT_EQ(answered.execution_trace, std::vector<std::string>{"ask"});
}

}  // namespace runner_test
