/*
 * Runs several calls of one tool through a controller and checks how each concurrency policy
 * limits them, then how policies are validated and resource keys filled in. A Bench joins an event
 * loop, a policy registry and a controller: a test stores a policy, run() starts one coroutine per
 * argument set and drives the loop until no work is left, and the counters and results show what
 * overlapped.
 */
#include "engine/core/tool_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

using namespace tarvello;

namespace {

// Calls of one tool on ONE thread: a waiting call that held its thread would
// keep the call it waits for from ever finishing.
struct Bench {
  asio::io_context io{1};
  std::shared_ptr<ToolExecutionPolicyRegistry> registry = std::make_shared<ToolExecutionPolicyRegistry>();
  // Built from the registry above, so the registry must stay declared before it. The two share it,
  // which is how a policy stored later takes effect.
  ToolExecutionController controller{ToolExecutionControllerConfig{registry, nullptr, nullptr}};
  int inside = 0, peak = 0, runs = 0;
  std::vector<std::string> results;

  ToolExecutionController::Call call(std::string out) {
    return [this, out]() -> asio::awaitable<std::string> {
      ++inside, ++runs;
      peak = std::max(peak, inside);
      // The wait suspends the coroutine and frees the thread for other calls. Without it each body
      // would finish in one go and peak would stay 1 under every policy.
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
                           // Only a busy refusal becomes a result; any other exception leaves the
                           // handler and comes out of io.run().
                           std::rethrow_exception(e);
                         } catch (const ToolBusyError&) {
                           r = "busy";
                         }
                       }
                       results.push_back(r);
                     });
    // Returns once no work is left, which also stops the context, so each Bench serves a single
    // run().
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
  // Calls 0 and 1 have equal arguments and share one run; call 2 differs and gets its own.
  EXPECT_EQ(flight.runs, 2);
  std::sort(flight.results.begin(), flight.results.end());
  EXPECT_EQ(flight.results, (std::vector<std::string>{"r0", "r0", "r2"}));  // the joiner shares r0
}

TEST(ToolPolicy, MaxPendingAndInvalidPolicies) {
  Bench b;
  b.registry->upsert("t", policy(ToolConcurrency::KeyedExclusive, 1, 1));
  b.run({json::object(), json::object(), json::object()});
  // Results stand in order of completion: r0 runs, r1 takes the one waiting place, and the third
  // call is refused at once, before r0 ends.
  EXPECT_EQ(b.results, (std::vector<std::string>{"busy", "r0", "r1"}));

  ToolExecutionPolicy bad = policy(ToolConcurrency::Reentrant, 0);
  EXPECT_THROW(bad.validate(), std::invalid_argument);
  Bench invalid;
  invalid.registry->upsert("t", bad);
  invalid.run({json::object(), json::object()});
  EXPECT_EQ(invalid.peak, 1);  // enforced as exclusive, never as free
}

TEST(ToolPolicy, ResourceKeys) {
  EXPECT_EQ(expand_resource_key("tool:{tool}", "t", json::object()), "tool:t");
  EXPECT_EQ(expand_resource_key("acct:{args.id}/{args.n}", "t", json{{"id", "x"}, {"n", 3}}), "acct:x/3");
  // An unknown placeholder stays in the key as written.
  EXPECT_EQ(expand_resource_key("{other}", "t", json::object()), "{other}");
}
