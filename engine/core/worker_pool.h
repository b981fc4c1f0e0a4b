#pragma once
// Engine-owned threads. Each pool thread runs the process-wide thread hooks
// when it starts and before it ends, so an embedding (the Python bindings)
// can keep per-thread state such as an interpreter thread state for the
// thread's whole life instead of making one per call.
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace tarvello {

struct ThreadHooks {
  std::function<void()> on_start;
  std::function<void()> on_stop;
};

// Set once, before the first pool starts.
void set_engine_thread_hooks(ThreadHooks hooks);

class WorkerPool {
 public:
  // Throws std::runtime_error when the threads cannot be started.
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  asio::any_io_executor executor() { return context_.get_executor(); }
  std::size_t size() const noexcept { return threads_.size(); }
  bool stopped() const noexcept { return context_.stopped(); }
  // Lets queued work go, stops and joins the threads. Idempotent; must not be
  // called from one of the pool's own threads.
  void stop();

  // Stops every live pool of the process and the blocking pool (at
  // interpreter exit).
  static void stop_all();

 private:
  void start_thread(const ThreadHooks& hooks);

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Threads for blocking jobs (whole runs behind an awaitable): a job gets an
// idle thread or a new one up to a bound, beyond which jobs queue. Idle
// threads end after a while.
class BlockingPool {
 public:
  // Throws std::runtime_error once the pool has been stopped, or when no
  // thread can be started and none is running. At most a fixed number of
  // threads run at once; further jobs wait for one of them.
  static void submit(std::function<void()> job);
  // Joins every thread; jobs still queued are dropped.
  static void stop();
};

}  // namespace tarvello
