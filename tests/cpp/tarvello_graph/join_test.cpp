#include "engine/core/graph/detail/join.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "engine/core/base/worker_pool.h"

namespace join_test {

using namespace tarvello;
using namespace tarvello::graph;

namespace {

template <class T>
T drive(asio::io_context& io, asio::awaitable<T> work) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace

TEST(JoinAll, EveryResultInItsPlaceAndErrorsCarried) {
  // The context outlives the pool: a pool thread that posted the last result
  // may still be waking the context's thread when the run returns.
  asio::io_context io;
  WorkerPool pool(3);
  const auto home = std::this_thread::get_id();
  std::vector<std::function<asio::awaitable<int>()>> makers;
  for (int i = 0; i < 6; ++i)
    makers.push_back([i]() -> asio::awaitable<int> {
      if (i == 4) throw std::runtime_error("four");
      co_return i * 10;
    });
  auto joined = drive(io, [&]() -> asio::awaitable<std::vector<Joined<int>>> {
    auto results = co_await join_all<int>(std::move(makers), pool.executor(), 1);
    EXPECT_EQ(std::this_thread::get_id(), home);  // the awaiting side resumes at home
    co_return results;
  }());
  ASSERT_EQ(joined.size(), 6u);
  for (int i = 0; i < 6; ++i) {
    if (i == 4) {
      EXPECT_FALSE(joined[i].value);
      EXPECT_THROW(std::rethrow_exception(joined[i].error), std::runtime_error);
    } else {
      EXPECT_EQ(*joined[i].value, i * 10);
    }
  }
}

TEST(JoinAll, NothingToJoin) {
  // The context outlives the pool: a pool thread that posted the last result
  // may still be waking the context's thread when the run returns.
  asio::io_context io;
  WorkerPool pool(2);
  auto joined = drive(io, join_all<int>({}, pool.executor()));
  EXPECT_TRUE(joined.empty());
}

}  // namespace join_test
