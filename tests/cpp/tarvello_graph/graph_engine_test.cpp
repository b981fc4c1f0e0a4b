#include "engine/core/graph/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stop_token>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/core/graph/detail/engine_impl.h"
#include "engine/core/graph/errors.h"
#include "engine/core/graph/in_memory_store.h"
#include "engine/core/graph/validator.h"
#include "sdk/core/sanitizers.h"
#include "tests/cpp/tarvello_graph/fn_node.h"

namespace graph_engine_test {

using namespace tarvello;
using namespace tarvello::graph;
using fn_graph::build;
using fn_graph::FnNode;
using fn_graph::registry_with;

namespace {

NodeResult write(const std::string& channel, json value) {
  NodeResult r;
  r.writes.push_back(ChannelWrite{channel, std::move(value), ChannelWrite::Mode::REDUCE});
  return r;
}

json chain(int n) {
  json nodes = json::object();
  json edges = json::array({json{{"from", "__start__"}, {"to", "n0"}}});
  for (int i = 0; i < n; ++i) {
    nodes["n" + std::to_string(i)] = json{{"type", "inc"}};
    edges.push_back(
        json{{"from", "n" + std::to_string(i)}, {"to", i + 1 < n ? "n" + std::to_string(i + 1) : "__end__"}});
  }
  return json{
      {"channels", {{"count", {{"reducer", "overwrite"}, {"default", 0}}}}}, {"nodes", nodes}, {"edges", edges}};
}

FnNode::Fn inc = [](const NodeInput& in) {
  json c = in.state->get("count");
  return write("count", (c.is_null() ? 0 : c.get<int>()) + 1);
};

}  // namespace

TEST(GraphEngine, RunsAChainAndTracesIt) {
  auto engine = build(chain(5), registry_with({{"inc", inc}}));
  RunConfig config;
  RunResult r = engine->run(config);
  EXPECT_EQ(r.output()["channels"]["count"], 5);
  EXPECT_EQ(r.execution_trace.size(), 5u);
  EXPECT_EQ(r.status(), RunStatus::Completed);
}

TEST(GraphEngine, StepLimitStopsWithWorkLeft) {
  auto engine = build(chain(5), registry_with({{"inc", inc}}));
  RunConfig config;
  config.max_steps = 2;
  RunResult r = engine->run(config);
  EXPECT_EQ(r.output()["channels"]["count"], 2);
  EXPECT_EQ(r.status(), RunStatus::StepLimit);
}

TEST(GraphEngine, SendsFanOutInParallelAndJoin) {
  std::mutex m;
  std::condition_variable cv;
  int waiting = 0;
  auto worker = [&](const NodeInput& in) {
    {
      // All four workers must be inside at once, or this waits forever.
      std::unique_lock<std::mutex> lock(m);
      ++waiting;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= 4; });
      EXPECT_GE(waiting, 4);
    }
    return write("results", json::array({in.state->get("item")}));
  };
  auto plan = [](const NodeInput&) {
    NodeResult r;
    for (int i = 0; i < 4; ++i) r.sends.push_back(Send{"worker", json{{"item", i}}, {}});
    return r;
  };
  auto join = [](const NodeInput& in) { return write("total", static_cast<int>(in.state->get("results").size())); };
  json def = {
      {"channels", {{"results", {{"reducer", "append"}}}}},
      {"nodes", {{"plan", {{"type", "plan"}}}, {"worker", {{"type", "worker"}}}, {"join", {{"type", "join"}}}}},
      {"edges", json::array({json{{"from", "__start__"}, {"to", "plan"}}, json{{"from", "worker"}, {"to", "join"}},
                             json{{"from", "join"}, {"to", "__end__"}}})}};
  auto engine = build(def, registry_with({{"plan", plan}, {"worker", worker}, {"join", join}}));
  engine->set_worker_count(4);
  RunResult r = engine->run(RunConfig{});
  EXPECT_EQ(r.output()["channels"]["total"], 4);
  EXPECT_EQ(r.output()["channels"]["results"].size(), 4u);
}

TEST(GraphEngine, BarrierWaitsForAllSources) {
  auto a = [](const NodeInput&) { return write("log", json::array({"a"})); };
  auto b = [](const NodeInput&) { return write("log", json::array({"b"})); };
  auto c = [](const NodeInput&) { return write("log", json::array({"c"})); };
  json def = {
      {"channels", {{"log", {{"reducer", "append"}}}}},
      {"nodes", {{"a", {{"type", "a"}}}, {"b", {{"type", "b"}}}, {"b2", {{"type", "b"}}}, {"c", {{"type", "c"}}}}},
      {"edges", json::array({json{{"from", "__start__"}, {"to", "a"}}, json{{"from", "__start__"}, {"to", "b"}},
                             json{{"from", "b"}, {"to", "b2"}}, json{{"from", json::array({"a", "b2"})}, {"to", "c"}},
                             json{{"from", "c"}, {"to", "__end__"}}})}};
  auto engine = build(def, registry_with({{"a", a}, {"b", b}, {"c", c}}));
  RunResult r = engine->run(RunConfig{});
  EXPECT_EQ(r.output()["channels"]["log"], json::array({"a", "b", "b", "c"}));
}

TEST(GraphEngine, ConditionRoutesAndCommandJumps) {
  auto router = [](const NodeInput&) { return write("route", "right"); };
  auto left = [](const NodeInput&) { return write("side", "left"); };
  auto right = [](const NodeInput&) {
    NodeResult r;
    r.command = Command{"left", {}};
    r.command->updates.push_back(ChannelWrite{"side", "right", ChannelWrite::Mode::REDUCE});
    return r;
  };
  json def = {
      {"nodes", {{"router", {{"type", "router"}}}, {"left", {{"type", "left"}}}, {"right", {{"type", "right"}}}}},
      {"edges",
       json::array({json{{"from", "__start__"}, {"to", "router"}}, json{{"from", "left"}, {"to", "__end__"}}})},
      {"conditional_edges",
       json::array({json{
           {"from", "router"}, {"condition", "route_channel"}, {"routes", {{"left", "left"}, {"right", "right"}}}}})}};
  auto engine = build(def, registry_with({{"router", router}, {"left", left}, {"right", right}}));
  RunResult r = engine->run(RunConfig{});
  EXPECT_EQ(r.execution_trace, (std::vector<std::string>{"router", "right", "left"}));
  EXPECT_EQ(r.output()["channels"]["side"], "left");
}

TEST(GraphEngine, InterruptResumeAndHistory) {
  std::atomic<int> side_runs{0};
  auto ask = [](const NodeInput& in) -> NodeResult {
    if (!in.ctx->resume_value) throw NodeInterrupt("approve?", json{{"q", 1}});
    return write("answer", *in.ctx->resume_value);
  };
  auto side = [&](const NodeInput&) {
    ++side_runs;
    return write("side", true);
  };
  json def = {
      {"nodes", {{"ask", {{"type", "ask"}}}, {"side", {{"type", "side"}}}}},
      {"edges", json::array({json{{"from", "__start__"}, {"to", "ask"}}, json{{"from", "__start__"}, {"to", "side"}},
                             json{{"from", "ask"}, {"to", "__end__"}}, json{{"from", "side"}, {"to", "__end__"}}})}};
  auto store = std::make_shared<InMemoryCheckpointStore>();
  auto engine = build(def, registry_with({{"ask", ask}, {"side", side}}), store);
  RunConfig config;
  config.thread_id = "t";
  RunResult first = engine->run(config);
  ASSERT_TRUE(first.interrupted);
  EXPECT_EQ(first.interrupt_node, "ask");
  EXPECT_EQ(first.interrupt_value, (json{{"q", 1}}));
  RunResult second = engine->resume("t", "yes", {});
  EXPECT_FALSE(second.interrupted);
  EXPECT_EQ(second.output()["channels"]["answer"], "yes");
  EXPECT_EQ(second.output()["channels"]["side"], true);
  EXPECT_EQ(side_runs.load(), 1);  // its writes were kept, not re-run
  auto history = engine->get_state_history("t", 100);
  ASSERT_GE(history.size(), 3u);
  EXPECT_EQ(history.front().interrupt_phase, CheckpointPhase::Completed);
  for (std::size_t i = 1; i < history.size(); ++i) EXPECT_GE(history[i - 1].id, history[i].id);
}

// Two subgraphs of one step pause on the pool's threads: each question is
// answered by its own resume, each inner run going on from its own pause.
TEST(GraphEngine, ParallelSubgraphsPauseOneQuestionAtATime) {
  auto asking = [](const std::string& channel) {
    return [channel](const NodeInput& in) -> NodeResult {
      if (!in.ctx->resume_value) throw NodeInterrupt("approve?", json{{"q", channel}});
      return write(channel, *in.ctx->resume_value);
    };
  };
  auto inner = [](const std::string& type) {
    return json{
        {"nodes", {{"n", {{"type", type}}}}},
        {"edges", json::array({json{{"from", "__start__"}, {"to", "n"}}, json{{"from", "n"}, {"to", "__end__"}}})}};
  };
  json def = {
      {"channels", {{"a", json::object()}, {"b", json::object()}}},
      {"nodes",
       {{"sa", {{"type", "subgraph"}, {"config", {{"definition", inner("ask_a")}}}}},
        {"sb", {{"type", "subgraph"}, {"config", {{"definition", inner("ask_b")}}}}}}},
      {"edges", json::array({json{{"from", "__start__"}, {"to", "sa"}}, json{{"from", "__start__"}, {"to", "sb"}},
                             json{{"from", "sa"}, {"to", "__end__"}}, json{{"from", "sb"}, {"to", "__end__"}}})}};
  auto engine = build(def, registry_with({{"ask_a", asking("a")}, {"ask_b", asking("b")}}),
                      std::make_shared<InMemoryCheckpointStore>());
  engine->set_worker_count(4);
  RunConfig config;
  config.thread_id = "t";
  RunResult first = engine->run(config);
  ASSERT_TRUE(first.interrupted);
  EXPECT_EQ(first.interrupt_node, "sa");
  EXPECT_EQ(first.interrupt_value, (json{{"q", "a"}}));
  RunResult second = engine->resume("t", "x", {});
  ASSERT_TRUE(second.interrupted);
  EXPECT_EQ(second.interrupt_node, "sb");
  EXPECT_EQ(second.interrupt_value, (json{{"q", "b"}}));
  RunResult done = engine->resume("t", "y", {});
  ASSERT_FALSE(done.interrupted);
  EXPECT_EQ(done.output()["channels"]["a"], "x");
  EXPECT_EQ(done.output()["channels"]["b"], "y");
}

TEST(GraphEngine, RetriesThenFailsWithAttempts) {
  std::atomic<int> calls{0};
  auto flaky = [&](const NodeInput&) -> NodeResult {
    if (++calls < 3) throw std::invalid_argument("flaky");
    return write("ok", true);
  };
  json def = {
      {"nodes", {{"f", {{"type", "flaky"}}}}},
      {"edges", json::array({json{{"from", "__start__"}, {"to", "f"}}, json{{"from", "f"}, {"to", "__end__"}}})}};
  auto engine = build(def, registry_with({{"flaky", flaky}}));
  RetryPolicy policy;
  policy.max_retries = 2;
  policy.initial_delay_ms = 1;
  engine->set_retry_policy(policy);
  EXPECT_EQ(engine->run(RunConfig{}).output()["channels"]["ok"], true);
  calls = -10;
  policy.max_retries = 1;
  engine->set_node_retry_policy("f", policy);
  try {
    engine->run(RunConfig{});
    FAIL() << "expected a node failure";
  } catch (const NodeExecutionError& e) {
    EXPECT_EQ(e.node_name, "f");
    EXPECT_EQ(e.attempts, 2);
    EXPECT_THROW(std::rethrow_exception(e.cause), std::invalid_argument);
  }
}

namespace {
// A node that offers a plain call as well as its coroutine, and says which
// one the engine took.
class PlainNode : public GraphNode {
 public:
  PlainNode(std::string name, std::function<NodeResult()> fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  asio::awaitable<NodeResult> run(NodeInput) override {
    ++awaited;
    co_return fn_();
  }
  bool runs_now() const noexcept override { return true; }
  NodeResult run_now(NodeInput) override {
    ++called;
    return fn_();
  }
  std::string get_name() override { return name_; }
  static inline std::atomic<int> called{0}, awaited{0};

 private:
  std::string name_;
  std::function<NodeResult()> fn_;
};
}  // namespace

// A failed run leaves nothing behind for the next one on the same thread; a
// node with a plain call is called through it, retries included.
TEST(GraphEngine, PlainCallsRetryAndFailedRunsDoNotSpoilTheNext) {
  std::atomic<int> failures{0};
  auto registry = std::make_shared<GraphRegistry>();
  registry->register_type("plain", [&](const std::string& name, const json&, const NodeContext&) {
    return std::make_unique<PlainNode>(name, [&]() -> NodeResult {
      if (failures > 0) {
        --failures;
        throw std::runtime_error("flaky");
      }
      return write("ok", true);
    });
  });
  json def = {
      {"nodes", {{"p", {{"type", "plain"}}}}},
      {"edges", json::array({json{{"from", "__start__"}, {"to", "p"}}, json{{"from", "p"}, {"to", "__end__"}}})}};
  auto engine = build(def, registry);
  RetryPolicy policy;
  policy.max_retries = 1;
  policy.initial_delay_ms = 1;
  engine->set_retry_policy(policy);
  for (int round = 0; round < 3; ++round) {
    PlainNode::called = PlainNode::awaited = 0;
    failures = 1;  // fails once, then the retry succeeds
    EXPECT_EQ(engine->run(RunConfig{}).output()["channels"]["ok"], true);
    EXPECT_EQ(PlainNode::called, 2);
    EXPECT_EQ(PlainNode::awaited, 0);
    failures = 5;
    EXPECT_THROW(engine->run(RunConfig{}), NodeExecutionError);
  }
}

namespace {
// A node that really suspends: its run waits on a timer of the run's context.
class SleepyNode : public GraphNode {
 public:
  explicit SleepyNode(std::string name) : name_(std::move(name)) {}
  asio::awaitable<NodeResult> run(NodeInput in) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return inc(in);
  }
  std::string get_name() override { return name_; }

 private:
  std::string name_;
};

// A node with a plain call that reads its input.
class PlainFnNode : public GraphNode {
 public:
  PlainFnNode(std::string name, FnNode::Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  asio::awaitable<NodeResult> run(NodeInput in) override { co_return fn_(in); }
  bool runs_now() const noexcept override { return true; }
  NodeResult run_now(NodeInput in) override { return fn_(in); }
  std::string get_name() override { return name_; }

 private:
  std::string name_;
  FnNode::Fn fn_;
};
}  // namespace

// A run of plain calls goes on awaiting where a node suspends and back to
// plain calls after it, in order; a plain node may run a whole run inside its
// call. Again on the same thread, with what the runs before left behind.
TEST(GraphEngine, PlainStepsAwaitedStepsAndRunsInsideRunsMix) {
  auto inner = build(chain(2), registry_with({{"inc", inc}}));
  auto registry = std::make_shared<GraphRegistry>();
  registry->register_type("plain", [](const std::string& name, const json&, const NodeContext&) {
    return std::make_unique<PlainFnNode>(name, inc);
  });
  registry->register_type("nest", [&](const std::string& name, const json&, const NodeContext&) {
    return std::make_unique<PlainFnNode>(name, [&](const NodeInput& in) {
      RunResult r = inner->run(RunConfig{});
      return write("count", in.state->get("count").get<int>() + r.output()["channels"]["count"].get<int>());
    });
  });
  registry->register_type("sleepy", [](const std::string& name, const json&, const NodeContext&) {
    return std::make_unique<SleepyNode>(name);
  });
  const std::vector<std::pair<std::string, std::string>> order = {
      {"p0", "plain"}, {"s", "sleepy"}, {"p1", "plain"}, {"nest", "nest"}, {"p2", "plain"}};
  json nodes = json::object();
  json edges = json::array({json{{"from", "__start__"}, {"to", order.front().first}}});
  for (std::size_t i = 0; i < order.size(); ++i) {
    nodes[order[i].first] = json{{"type", order[i].second}};
    edges.push_back(json{{"from", order[i].first}, {"to", i + 1 < order.size() ? order[i + 1].first : "__end__"}});
  }
  auto engine = build(json{{"channels", {{"count", {{"default", 0}}}}}, {"nodes", nodes}, {"edges", edges}}, registry);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> seen;
    RunResult r = engine->run_stream(RunConfig{}, [&](const GraphEvent& ev) {
      if (ev.type == GraphEvent::Type::NODE_START) seen.push_back(ev.node_name);
    });
    EXPECT_EQ(r.output()["channels"]["count"], 6);
    EXPECT_EQ(r.execution_trace, (std::vector<std::string>{"p0", "s", "p1", "nest", "p2"}));
    EXPECT_EQ(seen, r.execution_trace);
    EXPECT_EQ(engine->run(RunConfig{}).output()["channels"]["count"], 6);
  }
}

// A run's own cancel token serves its thread's next run only while nothing
// else can reach it. One that a node kept, listened to, or that another token
// links to stays with the run it was made for: cancelling it later, or
// through the token linked to it, never stops a later run, and a callback
// listening to it never hears a later run's cancel.
TEST(GraphEngine, ARunsOwnCancelTokenNeverReachesALaterRun) {
  enum class Reach { Keep, Listen, Linked };
  for (Reach reach : {Reach::Keep, Reach::Listen, Reach::Linked}) {
    SCOPED_TRACE(static_cast<int>(reach));
    std::shared_ptr<CancelToken> kept;
    std::optional<std::stop_callback<std::function<void()>>> listener;
    bool heard = false;
    std::function<void(const NodeInput&)> action;
    auto registry = std::make_shared<GraphRegistry>();
    registry->register_type("act", [&](const std::string& name, const json&, const NodeContext&) {
      return std::make_unique<PlainFnNode>(name, [&](const NodeInput& in) {
        action(in);
        return write("count", 1);
      });
    });
    json def = {
        {"nodes", {{"a", {{"type", "act"}}}}},
        {"edges", json::array({json{{"from", "__start__"}, {"to", "a"}}, json{{"from", "a"}, {"to", "__end__"}}})}};
    auto engine = build(def, registry);
    // The first run: its node reaches its token.
    RunMetadata metadata;
    if (reach == Reach::Linked) metadata.budget_cancel_token = std::make_shared<CancelToken>();
    action = [&](const NodeInput& in) {
      if (reach == Reach::Keep) kept = in.ctx->cancel_token;
      if (reach == Reach::Listen)
        listener.emplace(in.ctx->cancel_token->stop_token(), std::function<void()>([&] { heard = true; }));
    };
    engine->run(RunConfig{}, metadata);
    // The second run cancels what the first one's token was reached through.
    action = [&](const NodeInput& in) {
      if (reach == Reach::Keep) kept->cancel();
      if (reach == Reach::Linked) metadata.budget_cancel_token->cancel();
      if (reach == Reach::Listen) in.ctx->cancel_token->cancel();
    };
    if (reach == Reach::Listen) {
      EXPECT_THROW(engine->run(RunConfig{}), CancelledException);
      EXPECT_FALSE(heard);
    } else {
      EXPECT_EQ(engine->run(RunConfig{}).output()["channels"]["count"], 1);
    }
    // And a third, plain one, is not stopped by anything before it.
    action = [](const NodeInput&) {};
    EXPECT_EQ(engine->run(RunConfig{}).output()["channels"]["count"], 1);
  }
}

// No two runs share an id: not on different threads (past the block of
// numbers one thread takes), nor in a forked child of the process that ran
// the others, before or after the fork.
TEST(GraphEngine, RunIdsAreUniqueAcrossThreadsAndAForkedChild) {
  auto engine = build(chain(1), registry_with({{"inc", inc}}));
  auto id_of = [&] { return engine->run(RunConfig{}).output()["_tarvello"]["run_id"].get<std::string>(); };
  const std::regex shape("[0-9a-f]{16}-[0-9]+");
  std::set<std::string> seen;
  auto add = [&](const std::string& id) {
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  };
  std::vector<std::vector<std::string>> made(4);
  {
    std::vector<std::thread> threads;
    for (auto& ids : made)
      threads.emplace_back([&ids, &id_of] {
        for (int i = 0; i < 1500; ++i) ids.push_back(id_of());
      });
    for (auto& t : threads) t.join();
  }
  for (const auto& ids : made)
    for (const auto& id : ids) add(id);
  add(id_of());  // this thread has made ids before the fork
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string ids;
    for (int i = 0; i < 3; ++i) ids += id_of() + "\n";
    const bool whole = ::write(fds[1], ids.data(), ids.size()) == static_cast<ssize_t>(ids.size());
    ::_exit(whole ? 0 : 1);
  }
  ::close(fds[1]);
  for (int i = 0; i < 3; ++i) add(id_of());
  std::string child;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) child.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::istringstream lines(child);
  int from_child = 0;
  for (std::string id; std::getline(lines, id); ++from_child) add(id);
  EXPECT_EQ(from_child, 3);
}

// Settings changed from two threads at once, while a third takes snapshots
// of them: no change undoes another. A change made from a copy taken before
// another change landed would put an older store back.
TEST(GraphEngine, ConcurrentSettingsChangesKeepEachOther) {
  auto engine = build(chain(1), registry_with({{"inc", inc}}));
  std::vector<std::shared_ptr<Store>> stores;
  std::map<const Store*, std::size_t> order;
  for (std::size_t i = 0; i < 2000; ++i) {
    stores.push_back(std::make_shared<InMemoryStore>());
    order[stores.back().get()] = i;
  }
  engine->set_store(stores.front());
  std::atomic<bool> done{false};
  int undone = 0;
  std::thread setting([&] {
    for (std::size_t i = 0; i < stores.size(); ++i) {
      engine->set_store(stores[i]);
      if (order.at(engine->store().get()) < i) ++undone;
    }
    done = true;
  });
  std::thread other([&] {
    while (!done) engine->set_checkpoint_store(std::make_shared<InMemoryCheckpointStore>());
  });
  std::thread reads([&] {
    while (!done) EXPECT_TRUE(engine->store() != nullptr);
  });
  setting.join();
  other.join();
  reads.join();
  EXPECT_EQ(undone, 0);
  EXPECT_EQ(engine->store(), stores.back());
}

// A child forked while another thread of its parent holds what guards the
// engines' settings (every run takes them for a moment) runs the engine at
// once: the fork waits for the lock, and the child never finds it held by a
// thread it does not have.
TEST(GraphEngine, AChildForkedWhileTheSettingsAreHeldRunsTheEngine) {
#if defined(OVRA_TSAN)
  GTEST_SKIP() << "ThreadSanitizer ends a child of a multi-threaded fork with a report of the parent's threads";
#endif
  auto engine = build(chain(1), registry_with({{"inc", inc}}));
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    std::lock_guard<SpinLock> hold(GraphEngine::Impl::settings_lock_);
    holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  while (!holding) std::this_thread::yield();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(5);  // a child that waits for a thread it does not have ends here
    const bool ran = engine->run(RunConfig{}).output()["channels"]["count"] == 1;
    ::_exit(ran ? 0 : 1);
  }
  holder.join();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(GraphEngine, ValidatorCatalogue) {
  json def = {
      {"channels", {{"x", {{"reducer", "nope"}}}}},
      {"nodes", {{"a", {{"type", "missing"}}}, {"b", {{"type", "inc"}}}}},
      {"edges", json::array({json{{"from", "a"}, {"to", "ghost"}}})},
      {"conditional_edges", json::array({json{{"from", "a"}, {"condition", "nope"}, {"routes", {{"k", "ghost"}}}}})}};
  auto compiled = GraphCompiler::compile(def, NodeContext{});
  auto report = GraphValidator::validate(compiled);
  std::set<std::string> codes;
  for (const auto& d : report.diagnostics) codes.insert(d.code);
  for (const char* code : {"E3", "E4", "E5", "E6", "E7", "E8", "E9", "E11"}) EXPECT_TRUE(codes.count(code)) << code;
  EXPECT_TRUE(report.has_errors());
  EXPECT_THROW(build(def, registry_with({{"inc", inc}})), GraphDefinitionError);
}

TEST(GraphEngine, LegacyDefinitionsNeedTheUpgrade) {
  json legacy = {{"nodes", json::array({json{{"name", "n0"}, {"type", "inc"}, {"k", 3}}})},
                 {"edges", json::array({json::array({"n0", "END"})})},
                 {"entry_point", "n0"},
                 {"owner", "ops"}};
  EXPECT_THROW(build(legacy, registry_with({{"inc", inc}})), GraphDefinitionError);
  json upgraded = GraphCompiler::upgrade_to_latest(legacy);
  EXPECT_EQ(upgraded["nodes"]["n0"]["config"]["k"], 3);
  EXPECT_EQ(upgraded["x-upgraded-owner"], "ops");
  auto engine = build(upgraded, registry_with({{"inc", inc}}));
  EXPECT_EQ(engine->run(RunConfig{}).output()["channels"]["count"], 1);
}

// Committed values are shared, never copied again: a channel given as input
// and never written reaches the result (and every checkpoint) as the config's
// own value, and a written value reaches the result as the state committed it.
TEST(GraphEngine, CommittedValuesAreSharedWithTheResultAndTheCheckpoints) {
  auto engine = build(chain(3), registry_with({{"inc", inc}}));
  auto store = std::make_shared<InMemoryCheckpointStore>();
  engine->set_checkpoint_store(store);
  RunConfig config;
  config.thread_id = "t";
  config.input = json{{"doc", json{{"text", std::string(4096, 'x')}}}};
  const json* given = config.input.find("doc").get();
  for (int run = 0; run < 2; ++run) {
    RunResult r = engine->run(config);
    EXPECT_EQ(r.output_channels().find("doc").get(), given);
    EXPECT_EQ(r.output()["channels"]["count"], 3);
    const auto history = store->list("t", 100);
    ASSERT_FALSE(history.empty());
    for (const Checkpoint& c : history) EXPECT_EQ(c.channel_values.find("doc").get(), given);
  }
  EXPECT_EQ(*config.input.find("doc"), (json{{"text", std::string(4096, 'x')}}));
}

// A list given as input to an appending channel is shared; the first append
// copies it, so the config, earlier results and checkpoints keep their values.
TEST(GraphEngine, AppendingToASharedValueLeavesItAsCommitted) {
  json def = json{{"channels", {{"log", {{"reducer", "append"}, {"default", json::array()}}}}},
                  {"nodes", {{"a", {{"type", "log"}}}, {"b", {{"type", "log"}}}}},
                  {"edges", json::array({json{{"from", "__start__"}, {"to", "a"}}, json{{"from", "a"}, {"to", "b"}},
                                         json{{"from", "b"}, {"to", "__end__"}}})}};
  FnNode::Fn log = [](const NodeInput&) { return write("log", json::array({"step"})); };
  auto engine = build(def, registry_with({{"log", log}}));
  engine->set_checkpoint_store(std::make_shared<InMemoryCheckpointStore>());
  RunConfig config;
  config.thread_id = "t";
  config.input = json{{"log", json::array({"given"})}};
  RunResult first = engine->run(config);
  RunResult second = engine->run(config);
  const json expected = json::array({"given", "step", "step"});
  EXPECT_EQ(first.output()["channels"]["log"], expected);
  EXPECT_EQ(second.output()["channels"]["log"], expected);
  EXPECT_EQ(*config.input.find("log"), json::array({"given"}));
  std::vector<std::size_t> sizes;
  for (const Checkpoint& c : engine->get_state_history("t", 100)) sizes.push_back(c.channel_values.find("log")->size());
  EXPECT_EQ(sizes.front(), 3u);
  EXPECT_EQ(sizes.back(), 1u);
}

}  // namespace graph_engine_test
