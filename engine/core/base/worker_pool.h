#pragma once
// Engine-owned threads. Each pool thread runs the process-wide thread hooks
// when it starts and before it ends, so an embedding (the Python bindings)
// can keep per-thread state such as an interpreter thread state for the
// thread's whole life instead of making one per call; a pool that stopped
// runs the after_stop hook once for all its threads.
#include <atomic>
#include <chrono>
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
  std::function<void()> on_start;  // first act of each thread
  std::function<void()> on_stop;   // last act of each thread
  // Once threads have ended: run by the thread that stopped (and joined) a
  // pool, or by a lone thread that ends on its own, after its on_stop. Per-
  // thread state that on_stop left behind is released here in one go rather
  // than by each ending thread in turn.
  std::function<void()> after_stop;
};

// Set once, before the first pool starts.
void set_engine_thread_hooks(ThreadHooks hooks);

class WorkerPool {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Throws std::runtime_error when the threads cannot be started.
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  asio::any_io_executor executor();
  std::size_t size() const noexcept;
  bool stopped() const noexcept;
  // False once stopped. In a process forked from the one that made the pool,
  // whose threads do not exist there, the first call starts as many threads
  // of the child's own (false if none can be started).
  bool ready();
  // Lets queued work go, stops and joins the threads. Idempotent; must not be
  // called from one of the pool's own threads.
  void stop();

  // At process exit: stops every live pool of the process and the blocking
  // pool, waiting for their threads until the deadline. A pool whose threads
  // are still busy then (a task that does not return, such as a call into an
  // embedding that is shutting down) is given up: its threads are left to
  // themselves, never joined, and its state is never freed, so that they may
  // go on using it for as long as the process lives.
  static void stop_all(Deadline deadline);

 private:
  struct Core;
  static Core* start_core(std::size_t threads, const ThreadHooks& hooks);
  Core* core() const noexcept { return core_.load(std::memory_order_acquire); }
  bool stop_until(Deadline deadline);

  // Owned, unless the pool was given up at exit or is a forked child's copy
  // of the parent's (replaced by ready(), which is why it is atomic).
  std::atomic<Core*> core_;
};

// Threads for blocking jobs, in lanes that never take each other's threads:
// whole runs behind an awaitable (minutes each) in one, the short calls a
// caller waits for interruptibly in the other, so that no number of busy runs
// delays a call. A job gets an idle thread of its lane or a new one up to a
// bound, beyond which jobs queue. Idle threads end after a while. A process
// forked from this one starts with empty lanes: the threads of the parent do
// not exist in it.
enum class BlockingLane { Runs, Calls };

class BlockingPool {
 public:
  // Throws std::runtime_error once the pool has been stopped, or when no
  // thread can be started and none is running. At most a fixed number of
  // threads run at once per lane; further jobs wait for one of them.
  // `back`, when given, runs once the thread that ran the job is counted idle
  // again (under the pool's lock: it must be short, and submit nothing): a
  // caller told the job is done by it finds the thread free for its next job.
  static void submit(std::function<void()> job, std::function<void()> back = nullptr,
                     BlockingLane lane = BlockingLane::Runs);
  // Drops the jobs still queued and waits for the threads until the deadline;
  // a thread still inside its job then is left to itself, never joined.
  static void stop(WorkerPool::Deadline deadline);
};

// A call whose caller stopped waiting for it (Ctrl-C) is abandoned. The
// thread that runs it marks it with an AbandonScope; work that waits on a
// peer polls call_abandoned() on that thread and gives up at once, so the
// transfer ends and the thread is free again.
class AbandonScope {
 public:
  explicit AbandonScope(const std::atomic<bool>& abandoned) noexcept;
  ~AbandonScope();
  AbandonScope(const AbandonScope&) = delete;
  AbandonScope& operator=(const AbandonScope&) = delete;

 private:
  const std::atomic<bool>* outer_;
};

// True on a thread whose current call has been abandoned.
bool call_abandoned() noexcept;
// The current call's mark (null outside an AbandonScope), for a thread of its
// own that the call starts and waits for: that thread watches the same mark.
const std::atomic<bool>* current_abandonment() noexcept;

// A wait that stays on its caller's thread (a SQLite store's wait for another
// connection's lock, which keeps the GIL where the call must) polls this and
// gives up at once when it is true: the call was abandoned, or the check the
// embedding application installed says so (the Python module's: a signal
// handler raised on this thread, Ctrl-C on the main thread).
bool wait_interrupted() noexcept;
// Installs that check, once, before any wait; null removes it.
void set_wait_interruption_check(bool (*check)() noexcept) noexcept;

}  // namespace tarvello
