#pragma once
// Awaiting several awaitables at once: each runs on the given executor, and
// the awaiting coroutine resumes on its own executor when all have finished.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tarvello::graph {

template <class T>
struct Joined {
  std::optional<T> value;
  std::exception_ptr error;
};

// The awaiting side's executor may belong to an io_context that is destroyed
// as soon as the awaiting coroutine ends (a blocking run's own context), while
// a task's completion can still be unwinding on a pool thread. So the shared
// state holds nothing of that context: the last completion hands the resume
// (with its work guard) over to the awaiting executor and keeps nothing of it.
//
// The first at_home awaitables run on the awaiting coroutine's own executor
// instead: that thread is free while it waits, and starts at once.
template <class T>
asio::awaitable<std::vector<Joined<T>>> join_all(std::vector<std::function<asio::awaitable<T>()>> makers,
                                                 asio::any_io_executor task_executor, std::size_t at_home = 0) {
  if (makers.empty()) co_return std::vector<Joined<T>>{};
  auto home = co_await asio::this_coro::executor;
  struct State {
    explicit State(std::size_t n) : results(n), left(n) {}
    std::vector<Joined<T>> results;
    std::atomic<std::size_t> left;
    std::function<void()> resume;  // set before the first task starts
  };
  auto state = std::make_shared<State>(makers.size());
  auto initiation = [&](auto handler) {
    using Handler = decltype(handler);
    struct Pending {
      Handler handler;
      asio::executor_work_guard<asio::any_io_executor> work;
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(handler), asio::make_work_guard(home)});
    state->resume = [pending]() mutable {
      auto ex = pending->work.get_executor();
      // The posted job owns the only reference from here on.
      asio::post(ex, [p = std::move(pending)]() mutable { std::move(p->handler)(); });
    };
    for (std::size_t n = 0; n < makers.size(); ++n) {
      // Pool tasks first, so their threads are waking while home ones run.
      const std::size_t i = (n + at_home) % makers.size();
      asio::co_spawn(i < at_home ? home : task_executor, makers[i](), [state, i](std::exception_ptr e, T value) {
        if (e)
          state->results[i].error = e;
        else
          state->results[i].value.emplace(std::move(value));
        if (state->left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
          auto resume = std::move(state->resume);
          state->resume = nullptr;
          resume();
        }
      });
    }
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
  co_return std::move(state->results);
}

}  // namespace tarvello::graph
