#include "engine/core/tools/tool_policy.h"

#include <gtest/gtest.h>

#include "engine/core/base/cancel_token.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tool_policy_test {

using namespace tarvello;

namespace {

// Calls of one tool on ONE thread: a waiting call that held its thread would
// keep the call it waits for from ever finishing.
struct Bench {
  asio::io_context io{1};
  std::shared_ptr<ToolExecutionPolicyRegistry> registry = std::make_shared<ToolExecutionPolicyRegistry>();
  ToolExecutionController controller{ToolExecutionControllerConfig{registry, nullptr, nullptr}};
  int inside = 0, peak = 0, runs = 0;
  std::vector<std::string> results;

  ToolExecutionController::Call call(std::string out) {
    return [this, out]() -> asio::awaitable<std::string> {
      ++inside, ++runs;
      peak = std::max(peak, inside);
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
      --inside;
      co_return out;
    };
  }

  void run(const std::vector<json>& args) {
    for (std::size_t i = 0; i < args.size(); ++i)
      asio::co_spawn(io, controller.execute("t", args[i], call("r" + std::to_string(i))),
                     [this](std::exception_ptr e, std::string r) {
                       if (e) {
                         try {
                           std::rethrow_exception(e);
                         } catch (const ToolBusyError&) {
                           r = "busy";
                         }
                       }
                       results.push_back(r);
                     });
    io.run();
  }
};

ToolExecutionPolicy policy(ToolConcurrency c, std::uint32_t capacity = 1, std::uint32_t max_pending = 128) {
  ToolExecutionPolicy p;
  p.concurrency = c;
  p.capacity = capacity;
  p.max_pending = max_pending;
  return p;
}

}  // namespace

TEST(ToolPolicy, WaitingCallsHoldNoThread) {
  Bench b;
  b.run({json::object(), json::object(), json::object()});  // the default: keyed-exclusive
  EXPECT_EQ(b.peak, 1);
  EXPECT_EQ(b.results.size(), 3u);
}

TEST(ToolPolicy, CapacityReentrantAndSingleFlight) {
  Bench capacity;
  capacity.registry->upsert("t", policy(ToolConcurrency::Capacity, 2));
  capacity.run({json::object(), json::object(), json::object()});
  EXPECT_EQ(capacity.peak, 2);

  Bench reentrant;
  reentrant.registry->upsert("t", policy(ToolConcurrency::Reentrant));
  reentrant.run({json::object(), json::object(), json::object()});
  EXPECT_EQ(reentrant.peak, 3);

  Bench flight;
  flight.registry->upsert("t", policy(ToolConcurrency::SingleFlight));
  flight.run({json{{"a", 1}}, json{{"a", 1}}, json{{"a", 2}}});
  EXPECT_EQ(flight.runs, 2);
  std::sort(flight.results.begin(), flight.results.end());
  EXPECT_EQ(flight.results, (std::vector<std::string>{"r0", "r0", "r2"}));  // the joiner shares r0
}

TEST(ToolPolicy, MaxPendingAndInvalidPolicies) {
  Bench b;
  b.registry->upsert("t", policy(ToolConcurrency::KeyedExclusive, 1, 1));
  b.run({json::object(), json::object(), json::object()});
  EXPECT_EQ(b.results, (std::vector<std::string>{"busy", "r0", "r1"}));

  ToolExecutionPolicy bad = policy(ToolConcurrency::Reentrant, 0);
  EXPECT_THROW(bad.validate(), std::invalid_argument);
  Bench invalid;
  invalid.registry->upsert("t", bad);
  invalid.run({json::object(), json::object()});
  EXPECT_EQ(invalid.peak, 1);  // enforced as exclusive, never as free
}

namespace {

// Calls on one thread that each belong to a run of their own (a token each).
struct Runs {
  asio::io_context io{1};
  std::shared_ptr<ToolExecutionPolicyRegistry> registry = std::make_shared<ToolExecutionPolicyRegistry>();
  ToolExecutionController controller{ToolExecutionControllerConfig{registry, nullptr, nullptr}};
  asio::steady_timer release{io, std::chrono::steady_clock::time_point::max()};  // ends the long calls
  int runs = 0;
  std::vector<std::string> outcomes = std::vector<std::string>(8);

  // A call that runs until release fires; fails when fail_if is cancelled
  // then, as a tool that watches its run's token does.
  ToolExecutionController::Call call(std::string out, std::shared_ptr<CancelToken> fail_if = nullptr) {
    return [this, out, fail_if]() -> asio::awaitable<std::string> {
      ++runs;
      asio::error_code ignored;
      co_await release.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      if (fail_if && fail_if->is_cancelled()) throw std::runtime_error("stopped");
      co_return out;
    };
  }

  void start(std::size_t slot, ToolExecutionController::Call fn, std::shared_ptr<CancelToken> token,
             json args = json::object()) {
    asio::co_spawn(io, controller.execute("t", std::move(args), std::move(fn), std::move(token)),
                   [this, slot](std::exception_ptr e, std::string r) {
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& failure) {
                         r = failure.what();
                       }
                     }
                     outcomes[slot] = r;
                   });
  }

  // Runs the io context until nothing is ready.
  void settle() {
    io.restart();
    io.poll();
  }
};

std::shared_ptr<CancelToken> token() { return std::make_shared<CancelToken>(); }

const std::string kWaiting = "tarvello: run cancelled \u2014 while waiting for a tool slot";

}  // namespace

TEST(ToolPolicy, SingleFlightJoinersNeverGetTheLeadersCancellation) {
  Runs r;
  r.registry->upsert("t", policy(ToolConcurrency::SingleFlight));
  auto leader = token(), joiner = token();
  r.start(0, r.call("shared"), leader);
  r.start(1, r.call("own"), joiner);
  r.settle();
  leader->cancel();  // while the tool runs
  r.release.cancel();
  r.settle();
  EXPECT_EQ(r.runs, 1);
  EXPECT_EQ(r.outcomes[0], "tarvello: run cancelled \u2014 after tool execution");
  EXPECT_EQ(r.outcomes[1], "shared");
}

TEST(ToolPolicy, AnAbandonedFlightRunsAfreshForItsJoiners) {
  Runs r;
  r.registry->upsert("t", policy(ToolConcurrency::SingleFlight));
  auto leader = token(), first = token(), second = token();
  r.start(0, r.call("lead", leader), leader);  // stops when its own run is cancelled
  r.start(1, r.call("first"), first);
  r.start(2, r.call("second"), second);
  r.settle();
  leader->cancel();
  r.release.cancel();
  r.settle();
  r.settle();
  EXPECT_EQ(r.outcomes[0], "stopped");
  EXPECT_EQ(r.runs, 2);  // the first joiner leads a fresh execution
  r.release.cancel();
  r.settle();
  EXPECT_EQ(r.outcomes[1], "first");
  EXPECT_EQ(r.outcomes[2], "first");  // shared with the remaining joiner
}

TEST(ToolPolicy, ACancelledWaitEndsAtOnceAndLeavesTheQueue) {
  for (ToolConcurrency mode : {ToolConcurrency::KeyedExclusive, ToolConcurrency::Exclusive, ToolConcurrency::Capacity,
                               ToolConcurrency::SingleFlight}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Runs r;
    r.registry->upsert("t", policy(mode, 1, /*max_pending=*/1));
    auto holder = token(), waiter = token(), next = token();
    r.start(0, r.call("held"), holder);
    r.start(1, r.call("waited"), waiter);
    r.settle();
    waiter->cancel();  // the holder still runs
    r.settle();
    EXPECT_EQ(r.outcomes[1], kWaiting);
    // Its place is free: one more may wait (max_pending 1) and gets its turn.
    r.start(2, r.call("next"), next);
    r.settle();
    EXPECT_EQ(r.outcomes[2], "");
    r.release.cancel();
    r.settle();
    r.release.cancel();
    r.settle();
    EXPECT_EQ(r.outcomes[0], "held");
    EXPECT_EQ(r.outcomes[2], mode == ToolConcurrency::SingleFlight ? "held" : "next");
  }
}

TEST(ToolPolicy, ACallOfACancelledRunNeverStartsTheTool) {
  Runs r;
  r.registry->upsert("t", policy(ToolConcurrency::Reentrant));
  auto cancelled = token();
  cancelled->cancel();
  r.start(0, r.call("never"), cancelled);
  r.settle();
  EXPECT_EQ(r.runs, 0);
  EXPECT_EQ(r.outcomes[0], "tarvello: run cancelled \u2014 before tool execution");
}

TEST(ToolPolicy, ResourceKeys) {
  EXPECT_EQ(expand_resource_key("tool:{tool}", "t", json::object()), "tool:t");
  EXPECT_EQ(expand_resource_key("acct:{args.id}/{args.n}", "t", json{{"id", "x"}, {"n", 3}}), "acct:x/3");
  EXPECT_EQ(expand_resource_key("{other}", "t", json::object()), "{other}");
}

// A call made by a run that a tool call started (a sub-agent) never waits for
// a slot its ancestry holds: the slot frees only once the call has finished.
TEST(ToolExecutionController, ACallNeverWaitsForASlotItsAncestryHolds) {
  auto registry = std::make_shared<ToolExecutionPolicyRegistry>();
  registry->upsert("cap", policy(ToolConcurrency::Capacity, 2));
  registry->upsert("flight", policy(ToolConcurrency::SingleFlight));
  ToolExecutionController controller{ToolExecutionControllerConfig{registry, nullptr, nullptr}};
  asio::io_context io{1};

  // What a call of `tool` gets, made under the slots `held`: its result, or
  // "self-wait"; and the slots the tool itself runs under.
  auto outcome = [&](const std::string& tool, HeldToolSlots held, HeldToolSlots* ran_under = nullptr) {
    std::string out;
    ToolExecutionController::SlotCall call = [&](HeldToolSlots slots) -> asio::awaitable<std::string> {
      if (ran_under) *ran_under = slots;
      co_return "ran";
    };
    asio::co_spawn(
        io, controller.execute(tool, json::object(), call, nullptr, held), [&](std::exception_ptr e, std::string r) {
          out = r;
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const ToolSelfWaitError& error) {
            out = "self-wait";
            EXPECT_NE(std::string(error.what()).find("tool '" + tool + "' cannot run here"), std::string::npos);
          }
        });
    io.restart();
    io.run();
    return out;
  };

  HeldToolSlots outer;
  EXPECT_EQ(outcome("t", nullptr, &outer), "ran");  // keyed-exclusive by default
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->key, "tool:t");
  EXPECT_EQ(outcome("t", outer), "self-wait");
  EXPECT_EQ(outcome("u", outer), "ran");  // another key: no wait on oneself
  HeldToolSlots one, two;
  EXPECT_EQ(outcome("cap", nullptr, &one), "ran");
  EXPECT_EQ(outcome("cap", one, &two), "ran");  // the second of two slots
  EXPECT_EQ(outcome("cap", two), "self-wait");
  HeldToolSlots flying;
  EXPECT_EQ(outcome("flight", nullptr, &flying), "ran");
  EXPECT_EQ(outcome("flight", flying), "self-wait");  // would join its own flight
  // Another controller's slots are no ancestry of this one's.
  ToolExecutionController other;
  EXPECT_EQ(outcome("t", std::make_shared<const HeldToolSlot>(HeldToolSlot{&other, "tool:t", "t", nullptr})), "ran");
}

}  // namespace tool_policy_test
