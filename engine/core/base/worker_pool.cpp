#include "engine/core/base/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace tarvello {
namespace {

struct PoolRegistry {
  std::mutex mutex;
  ThreadHooks hooks;
  std::vector<WorkerPool*> live;
};

PoolRegistry& registry() {
  static PoolRegistry* r = new PoolRegistry;  // outlives every pool, also at exit
  return *r;
}

}  // namespace

void set_engine_thread_hooks(ThreadHooks hooks) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().hooks = std::move(hooks);
}

// What the pool's threads use. Shared with them by pointer: a pool given up
// at exit leaks it, so threads that outlive their pool still find it.
struct WorkerPool::Core {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(context)};
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::condition_variable ended_cv;
  std::size_t ended = 0;  // threads past their last act
  bool given_up = false;  // threads detached at exit; the core is never freed
  ThreadHooks hooks;
};

WorkerPool::WorkerPool(std::size_t threads) : core_(new Core) {
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    core_->hooks = registry().hooks;
    registry().live.push_back(this);
  }
  threads = std::max<std::size_t>(threads, 1);
  try {
    core_->threads.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) start_thread(core_->hooks);
  } catch (const std::exception& e) {
    // The system refused a thread (or the memory for the list): the threads
    // already made are joined, so no joinable thread is ever destroyed, and
    // the caller gets an error instead of a terminated process.
    {
      std::lock_guard<std::mutex> lock(registry().mutex);
      auto& live = registry().live;
      live.erase(std::remove(live.begin(), live.end(), this), live.end());
    }
    stop();
    delete core_;
    throw std::runtime_error("cannot start " + std::to_string(threads) + " engine worker threads: " + e.what());
  }
}

void WorkerPool::start_thread(const ThreadHooks& hooks) {
  core_->threads.emplace_back([core = core_, hooks] {
    if (hooks.on_start) hooks.on_start();
    for (;;) {
      try {
        core->context.run();
        break;
      } catch (...) {
        // A handler that throws must not end the thread; the failing task
        // reports through its own completion.
      }
    }
    if (hooks.on_stop) hooks.on_stop();
    std::lock_guard<std::mutex> lock(core->mutex);
    ++core->ended;
    core->ended_cv.notify_all();
  });
}

asio::any_io_executor WorkerPool::executor() { return core_->context.get_executor(); }
std::size_t WorkerPool::size() const noexcept { return core_->threads.size(); }
bool WorkerPool::stopped() const noexcept { return core_->context.stopped(); }

void WorkerPool::stop() {
  core_->guard.reset();
  core_->context.stop();
  if (core_->given_up) return;
  bool joined = false;
  for (auto& t : core_->threads) {
    if (!t.joinable()) continue;
    t.join();
    joined = true;
  }
  if (joined && core_->hooks.after_stop) core_->hooks.after_stop();
}

bool WorkerPool::stop_until(Deadline deadline) {
  core_->guard.reset();
  core_->context.stop();
  if (core_->given_up) return false;
  bool all_ended;
  {
    std::unique_lock<std::mutex> lock(core_->mutex);
    all_ended = core_->ended_cv.wait_until(lock, deadline, [&] { return core_->ended == core_->threads.size(); });
  }
  if (all_ended) {
    stop();
    return true;
  }
  core_->given_up = true;
  for (auto& t : core_->threads)
    if (t.joinable()) t.detach();
  return false;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto& live = registry().live;
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
  }
  stop();
  if (!core_->given_up) delete core_;  // else leaked on purpose: its threads may still use it
}

void WorkerPool::stop_all(Deadline deadline) {
  {
    // Held throughout, so no pool is destroyed while it is being stopped here.
    std::lock_guard<std::mutex> lock(registry().mutex);
    for (WorkerPool* pool : registry().live) pool->stop_until(deadline);
  }
  BlockingPool::stop(deadline);
}

namespace {

// Awaitable runs beyond this many at once wait in the queue for a thread
// instead of each getting one of its own without bound.
constexpr std::size_t kMaxBlockingThreads = 64;

struct BlockingJob {
  std::function<void()> run;
  std::function<void()> back;  // once the thread is idle again
};

struct Blocking {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;  // a thread finished (running went down)
  std::deque<BlockingJob> jobs;
  std::vector<std::thread> threads;
  std::size_t idle = 0;
  std::size_t running = 0;  // threads not yet past their last act
  bool stopped = false;
};

Blocking& blocking() {
  static Blocking* b = new Blocking;
  return *b;
}

void blocking_worker(ThreadHooks hooks) {
  if (hooks.on_start) hooks.on_start();
  auto& b = blocking();
  std::unique_lock<std::mutex> lock(b.mutex);
  std::function<void()> back;
  for (;;) {
    ++b.idle;
    if (back) {
      auto told = std::move(back);
      back = nullptr;
      try {
        told();
      } catch (...) {
      }
    }
    bool woke = b.wake.wait_for(lock, std::chrono::seconds(30), [&] { return b.stopped || !b.jobs.empty(); });
    --b.idle;
    if (b.stopped || !woke) break;
    auto job = std::move(b.jobs.front());
    b.jobs.pop_front();
    lock.unlock();
    try {
      job.run();
    } catch (...) {
      // Jobs report through their own completion.
    }
    job.run = nullptr;
    back = std::move(job.back);
    lock.lock();
  }
  lock.unlock();
  if (hooks.on_stop) hooks.on_stop();
  // A thread that ended because it idled detaches itself so its resources go
  // now, and releases what its on_stop left behind itself; one that stop() is
  // joining is no longer in the list, and stop() releases it.
  lock.lock();
  auto self = std::find_if(b.threads.begin(), b.threads.end(),
                           [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
  const bool alone = self != b.threads.end();
  if (alone) {
    self->detach();
    b.threads.erase(self);
  }
  --b.running;
  b.ended.notify_all();
  lock.unlock();
  if (alone && hooks.after_stop) hooks.after_stop();
}

}  // namespace

void BlockingPool::submit(std::function<void()> job, std::function<void()> back) {
  auto& b = blocking();
  std::lock_guard<std::mutex> lock(b.mutex);
  if (b.stopped) throw std::runtime_error("the engine's thread pool has been stopped (the process is exiting)");
  b.jobs.push_back(BlockingJob{std::move(job), std::move(back)});
  if (b.idle >= b.jobs.size() || b.threads.size() >= kMaxBlockingThreads) {
    b.wake.notify_one();
    return;
  }
  ThreadHooks hooks;
  {
    std::lock_guard<std::mutex> hooks_lock(registry().mutex);
    hooks = registry().hooks;
  }
  try {
    b.threads.reserve(b.threads.size() + 1);
    b.threads.emplace_back(blocking_worker, std::move(hooks));
  } catch (const std::exception& e) {
    // No new thread: a thread already running takes the job when it is free;
    // with none at all the job cannot run, and the caller hears so.
    if (!b.threads.empty()) return;
    b.jobs.pop_back();
    throw std::runtime_error(std::string("cannot start an engine thread: ") + e.what());
  }
  ++b.running;
}

void BlockingPool::stop(WorkerPool::Deadline deadline) {
  auto& b = blocking();
  std::vector<std::thread> threads;
  std::deque<BlockingJob> dropped;
  bool all_ended;
  {
    std::unique_lock<std::mutex> lock(b.mutex);
    b.stopped = true;
    dropped.swap(b.jobs);
    threads.swap(b.threads);
    b.wake.notify_all();
    all_ended = b.ended.wait_until(lock, deadline, [&] { return b.running == 0; });
  }
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (all_ended)
      t.join();
    else
      t.detach();  // still inside its job: left to itself
  }
  if (!all_ended) return;
  ThreadHooks hooks;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    hooks = registry().hooks;
  }
  if (hooks.after_stop) hooks.after_stop();
}

}  // namespace tarvello
