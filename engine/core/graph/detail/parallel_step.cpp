#include "engine/core/graph/detail/parallel_step.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/core/graph/detail/join.h"
#include "engine/core/graph/detail/runner.h"

namespace tarvello::graph {

bool ParallelStep::all_under_global_lock(const Pulling& work) const {
  for (std::size_t i : work.to_run)
    if (!graph_.nodes[work.tasks[i].node]->runs_under_global_lock()) return false;
  return true;
}

// Pullers that take the next task until none is left, one on this thread
// (free while it waits, and already running) and the others on the pool.
asio::awaitable<void> ParallelStep::run_on_pool(Pulling& work) {
  const std::size_t pullers = std::min(settings_.worker_count, work.to_run.size());
  std::vector<std::function<asio::awaitable<bool>()>> makers;
  for (std::size_t k = 0; k < pullers; ++k) makers.push_back([&, this]() { return pull(work); });
  auto joined = co_await join_all<bool>(std::move(makers), settings_.pool->executor(), 1);
  for (auto& j : joined)
    if (j.error) std::rethrow_exception(j.error);
}

// Tasks that all run under one lock take turns on one thread anyway: this
// thread runs them one after another, and the process's stall watcher brings
// in one more thread of the pool each time the step stalls (the running task
// waits with the lock released: a sleep, I/O, a barrier), up to the worker
// count. A step of short calls wakes no other thread for its tasks, and does
// not wait for the watcher when its tasks are done.
asio::awaitable<void> ParallelStep::run_while_stalled(Pulling& work) {
  auto watch = std::make_shared<StallWatch>();
  watch->work = &work.progress;
  watch->helpers_left = std::min(settings_.worker_count, work.to_run.size()) - 1;
  watch->add_helper = [this, &work](const std::shared_ptr<StallWatch>& w) { add_helper(work, w); };
  if (!StallWatcher::instance().open(watch)) {
    // No watcher (the process is exiting): every task gets a thread.
    co_await run_on_pool(work);
    co_return;
  }
  co_await pull(work);
  if (StallWatcher::instance().close(watch) == 0) {
    std::lock_guard<std::mutex> lock(watch->mutex);
    if (watch->error) std::rethrow_exception(watch->error);
    co_return;
  }
  // Helpers are still inside a task: the step resumes when the last one ends.
  auto home = co_await asio::this_coro::executor;
  auto initiation = [&](auto handler) {
    auto pending = std::make_shared<decltype(handler)>(std::move(handler));
    std::function<void()> resume = [pending, guard = asio::make_work_guard(home)]() mutable {
      auto ex = guard.get_executor();
      asio::post(ex, [p = std::move(pending)]() mutable { std::move (*p)(); });
    };
    {
      std::lock_guard<std::mutex> lock(watch->mutex);
      if (watch->helpers_running != 0) {
        watch->resume = std::move(resume);
        return;
      }
    }
    resume();
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
  if (watch->error) std::rethrow_exception(watch->error);
}

void ParallelStep::add_helper(Pulling& work, const std::shared_ptr<StallWatch>& watch) {
  --watch->helpers_left;
  ++watch->helpers_running;
  asio::co_spawn(settings_.pool->executor(), pull_elsewhere(work, watch), [watch](std::exception_ptr e, bool) {
    std::function<void()> resume;
    {
      std::lock_guard<std::mutex> lock(watch->mutex);
      if (e && !watch->error) watch->error = e;
      if (--watch->helpers_running == 0 && !watch->work) resume = std::move(watch->resume);
    }
    if (resume) resume();
  });
}

// Spawned from a pool thread, a coroutine for the pool starts on that same
// thread at once; this one first goes through the pool's queue, so the
// watcher is never held up by the tasks.
asio::awaitable<bool> ParallelStep::pull_elsewhere(Pulling& work, std::shared_ptr<StallWatch> watch) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  {
    std::lock_guard<std::mutex> lock(watch->mutex);
    watch->add_this_thread();
  }
  co_return co_await pull(work);
}

asio::awaitable<bool> ParallelStep::pull(Pulling& work) {
  for (;;) {
    const std::size_t k = work.progress.next.fetch_add(1);
    if (k >= work.to_run.size()) break;
    const std::size_t i = work.to_run[k];
    work.progress.beat.fetch_add(1);
    std::exception_ptr error;
    try {
      // The first attempt with no coroutine of its own, as an inline step's.
      std::exception_ptr failed_first;
      TaskOutcome& out = work.outcomes[i];
      if (!tasks_.run_now(work.tasks[i], work.step, out, failed_first))
        out = co_await tasks_.run(work.tasks[i], work.step, std::move(failed_first));
    } catch (...) {
      error = std::current_exception();
    }
    if (error) work.outcomes[i].error = error;
    note_failure_on_driving_thread(work.outcomes[i].error);
    work.progress.beat.fetch_add(1);
  }
  co_return true;
}

}  // namespace tarvello::graph
