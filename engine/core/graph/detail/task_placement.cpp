#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/core/base/worker_pool.h"
#include "engine/core/graph/detail/runner.h"

// Where a task of a blocking run runs: on the thread that drives the run, or,
// for a run driven for a caller that must stay responsive, a native task on a
// pool thread.
namespace tarvello::graph {

// A task this thread runs itself, unless it drives the run for a caller that
// must stay responsive and the node is native: such a node may hold its
// thread (a provider's call), so it runs on the engine's pool, or without one
// on a blocking-pool thread. A Python node stays, as its own code sees Ctrl-C.
asio::awaitable<TaskOutcome> Runner::run_task(const Task& task, std::exception_ptr failed_first) {
  if (!driving_for_responsive_caller() || graph_.nodes[task.node]->runs_under_global_lock())
    co_return co_await task_runner_.run(task, plan_.step, std::move(failed_first));
  if (settings_->pool && settings_->pool->ready())
    co_return co_await asio::co_spawn(settings_->pool->executor(),
                                      task_runner_.run(task, plan_.step, std::move(failed_first)), asio::use_awaitable);
  co_return co_await run_task_elsewhere(task, std::move(failed_first));
}

// The task on a blocking-pool thread, driven on a context of that thread's
// own; this coroutine resumes on its own executor with the outcome. With no
// pool thread to be had (the process is exiting), the task runs here.
asio::awaitable<TaskOutcome> Runner::run_task_elsewhere(const Task& task, std::exception_ptr failed_first) {
  // The task may outlive the caller that gave up on the run, and even the
  // thread winding the run up (dropped at exit): it keeps the run, and with
  // it the context it posts its outcome to.
  std::shared_ptr<void> keep = owner_.lock();
  if (!keep) co_return co_await task_runner_.run(task, plan_.step, std::move(failed_first));
  auto home = co_await asio::this_coro::executor;
  auto initiation = [&](auto handler) {
    struct Ended {
      TaskOutcome outcome;
      std::exception_ptr error;
    };
    auto pending = std::make_shared<decltype(handler)>(std::move(handler));
    std::function<void()> job = [this, &task, failed_first, pending, keep, context = sliced_context_,
                                 guard = asio::make_work_guard(home)]() mutable {
      auto ended = std::make_shared<Ended>();
      {
        asio::io_context local(1);
        asio::co_spawn(local, task_runner_.run(task, plan_.step, failed_first),
                       [ended](std::exception_ptr e, TaskOutcome outcome) {
                         ended->error = e;
                         ended->outcome = std::move(outcome);
                       });
        try {
          local.run();
        } catch (...) {
          ended->error = std::current_exception();
        }
      }
      // The run goes (if this held it last) before the outcome is posted, so
      // that it has gone by the time its caller hears it ended; its context
      // stays for the post.
      std::shared_ptr<asio::io_context> posts_to = context.lock();
      keep.reset();
      if (posts_to)
        asio::post(guard.get_executor(),
                   [pending, ended] { std::move (*pending)(ended->error, std::move(ended->outcome)); });
      guard.reset();
    };
    keep.reset();  // the job's alone: the context holds this coroutine, which must not hold the run
    try {
      BlockingPool::submit(job, nullptr, BlockingLane::Calls);
    } catch (const std::runtime_error&) {
      job();
    }
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, TaskOutcome)>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace tarvello::graph
