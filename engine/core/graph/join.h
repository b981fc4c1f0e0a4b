#pragma once
// Awaiting several awaitables at once: each runs on the given executor, and
// the awaiting coroutine resumes on its own executor when all have finished.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tarvello::graph {

template <class T>
struct Joined {
  std::optional<T> value;
  std::exception_ptr error;
};

// home_keeper owns the awaiting coroutine's execution context when that may
// end before the last task lets go of the shared state (a task on another
// executor drops its share after it has signalled): the channel inside must
// not outlive the context's services.
template <class T>
asio::awaitable<std::vector<Joined<T>>> join_all(std::vector<std::function<asio::awaitable<T>()>> makers,
                                                 asio::any_io_executor task_executor,
                                                 std::shared_ptr<void> home_keeper = nullptr) {
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, std::size_t)>;
  auto home = co_await asio::this_coro::executor;
  struct State {
    std::shared_ptr<void> home_keeper;  // first member: destroyed last
    std::vector<Joined<T>> results;
    Channel done;
    State(std::shared_ptr<void> keeper, asio::any_io_executor ex, std::size_t n)
        : home_keeper(std::move(keeper)), results(n), done(ex, n) {}
  };
  auto state = std::make_shared<State>(std::move(home_keeper), home, makers.size());
  for (std::size_t i = 0; i < makers.size(); ++i) {
    asio::co_spawn(task_executor, makers[i](), [state, i](std::exception_ptr e, T value) {
      if (e)
        state->results[i].error = e;
      else
        state->results[i].value.emplace(std::move(value));
      state->done.try_send(asio::error_code{}, i);
    });
  }
  for (std::size_t received = 0; received < makers.size(); ++received)
    co_await state->done.async_receive(asio::use_awaitable);
  co_return std::move(state->results);
}

}  // namespace tarvello::graph
