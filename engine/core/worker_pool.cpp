#include "engine/core/worker_pool.h"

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

WorkerPool::WorkerPool(std::size_t threads) : guard_(asio::make_work_guard(context_)) {
  ThreadHooks hooks;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    hooks = registry().hooks;
    registry().live.push_back(this);
  }
  threads = std::max<std::size_t>(threads, 1);
  try {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) start_thread(hooks);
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
    throw std::runtime_error("cannot start " + std::to_string(threads) + " engine worker threads: " + e.what());
  }
}

void WorkerPool::start_thread(const ThreadHooks& hooks) {
  threads_.emplace_back([this, hooks] {
    if (hooks.on_start) hooks.on_start();
    for (;;) {
      try {
        context_.run();
        break;
      } catch (...) {
        // A handler that throws must not end the thread; the failing task
        // reports through its own completion.
      }
    }
    if (hooks.on_stop) hooks.on_stop();
  });
}

void WorkerPool::stop() {
  guard_.reset();
  context_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto& live = registry().live;
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
  }
  stop();
}

void WorkerPool::stop_all() {
  {
    // Held throughout, so no pool is destroyed while it is being stopped here.
    std::lock_guard<std::mutex> lock(registry().mutex);
    for (WorkerPool* pool : registry().live) pool->stop();
  }
  BlockingPool::stop();
}

namespace {

// Awaitable runs beyond this many at once wait in the queue for a thread
// instead of each getting one of its own without bound.
constexpr std::size_t kMaxBlockingThreads = 64;

struct Blocking {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> threads;
  std::size_t idle = 0;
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
  for (;;) {
    ++b.idle;
    bool woke = b.wake.wait_for(lock, std::chrono::seconds(30), [&] { return b.stopped || !b.jobs.empty(); });
    --b.idle;
    if (b.stopped || !woke) break;
    auto job = std::move(b.jobs.front());
    b.jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Jobs report through their own completion.
    }
    job = nullptr;
    lock.lock();
  }
  lock.unlock();
  if (hooks.on_stop) hooks.on_stop();
  // A thread that ended because it idled detaches itself so its resources go
  // now; one that stop() is joining is no longer in the list.
  lock.lock();
  auto self = std::find_if(b.threads.begin(), b.threads.end(),
                           [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
  if (self != b.threads.end()) {
    self->detach();
    b.threads.erase(self);
  }
}

}  // namespace

void BlockingPool::submit(std::function<void()> job) {
  auto& b = blocking();
  std::lock_guard<std::mutex> lock(b.mutex);
  if (b.stopped) throw std::runtime_error("the engine's thread pool has been stopped (the process is exiting)");
  b.jobs.push_back(std::move(job));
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
}

void BlockingPool::stop() {
  auto& b = blocking();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    b.stopped = true;
    b.jobs.clear();
    threads.swap(b.threads);
  }
  b.wake.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace tarvello
