#include "engine/core/base/worker_pool.h"
#include "sdk/core/fork.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

#include <pthread.h>
#include <unistd.h>

namespace tarvello {
namespace {

struct PoolRegistry {
  std::mutex mutex;
  ThreadHooks hooks;
  std::vector<WorkerPool*> live;
};

PoolRegistry& registry() {
  static PoolRegistry* r = [] {
    auto* made = new PoolRegistry;  // outlives every pool, also at exit
    // A child forked while another thread held the lock would wait forever
    // on its first pool.
    ovra::fork::hold_across_fork(made->mutex);
    return made;
  }();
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
  std::size_t ended = 0;            // threads past their last act
  bool given_up = false;            // threads detached at exit; the core is never freed
  std::atomic<bool> halted{false};  // stop() began: the pool is not started again
  ThreadHooks hooks;
  // The process whose threads these are. In a forked child they do not
  // exist: the pool counts as stopped there until ready() gives it threads
  // of the child's own; this core is never joined or freed there.
  const ovra::fork::ProcessStamp made_in;
  bool forked_away() const noexcept { return made_in.inherited(); }

  // Lets queued work go, stops the context and joins the threads; true if
  // any was joined.
  bool halt() {
    halted = true;
    guard.reset();
    context.stop();
    if (given_up) return false;
    bool joined = false;
    for (auto& t : threads) {
      if (!t.joinable()) continue;
      t.join();
      joined = true;
    }
    return joined;
  }
};

WorkerPool::WorkerPool(std::size_t threads) {
  ThreadHooks hooks;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    hooks = registry().hooks;
  }
  try {
    core_.store(start_core(std::max<std::size_t>(threads, 1), hooks));
  } catch (const std::runtime_error&) {
    if (hooks.after_stop) hooks.after_stop();
    throw;
  }
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().live.push_back(this);
}

// The system may refuse a thread (or the memory for the list): the threads
// already made are joined, so no joinable thread is ever destroyed, and the
// caller gets an error instead of a terminated process. The caller runs
// after_stop then, never under the registry's lock (it may take the GIL).
WorkerPool::Core* WorkerPool::start_core(std::size_t threads, const ThreadHooks& hooks) {
  auto* core = new Core;
  core->hooks = hooks;
  try {
    core->threads.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      core->threads.emplace_back([core, hooks] {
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
  } catch (const std::exception& e) {
    core->halt();
    delete core;
    throw std::runtime_error("cannot start " + std::to_string(threads) + " engine worker threads: " + e.what());
  }
  return core;
}

asio::any_io_executor WorkerPool::executor() { return core()->context.get_executor(); }
std::size_t WorkerPool::size() const noexcept { return core()->threads.size(); }
bool WorkerPool::stopped() const noexcept { return core()->forked_away() || core()->context.stopped(); }

bool WorkerPool::ready() {
  if (!core()->forked_away()) return !core()->context.stopped();
  // The parent's threads, queue and lock stay as they were (the core is
  // left, never freed); the engine that owns the pool runs its steps in
  // parallel in the child as it did in the parent.
  ThreadHooks hooks;
  bool failed = false;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    Core* inherited = core();
    if (inherited->forked_away()) {
      if (inherited->halted.load() || inherited->given_up) return false;
      hooks = registry().hooks;
      try {
        core_.store(start_core(inherited->threads.size(), hooks), std::memory_order_release);
      } catch (const std::runtime_error&) {
        failed = true;
      }
    }
  }
  if (failed) {
    // Its steps run one task after another; the threads it did start are gone.
    if (hooks.after_stop) hooks.after_stop();
    return false;
  }
  return !core()->context.stopped();
}

void WorkerPool::stop() {
  Core* core = this->core();
  if (core->forked_away()) return;
  if (core->halt() && core->hooks.after_stop) core->hooks.after_stop();
}

bool WorkerPool::stop_until(Deadline deadline) {
  Core* core = this->core();
  if (core->forked_away()) return false;
  core->halted = true;
  core->guard.reset();
  core->context.stop();
  if (core->given_up) return false;
  bool all_ended;
  {
    std::unique_lock<std::mutex> lock(core->mutex);
    all_ended = core->ended_cv.wait_until(lock, deadline, [&] { return core->ended == core->threads.size(); });
  }
  if (all_ended) {
    stop();
    return true;
  }
  core->given_up = true;
  for (auto& t : core->threads)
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
  // Else leaked on purpose: its threads may still use it, or (in a forked
  // child) its lock and threads are the parent's.
  Core* core = this->core();
  if (!core->given_up && !core->forked_away()) delete core;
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

constexpr std::size_t kLanes = 2;
Blocking* lanes[kLanes] = {};
std::once_flag lanes_made;

Blocking& blocking(BlockingLane lane) {
  std::call_once(lanes_made, [] {
    for (auto& b : lanes) b = new Blocking;  // never destroyed: see BlockingPool::stop
    // A forked child has none of the parent's threads, while the lanes'
    // books count them (an idle thread that would take the next job) and
    // their locks and condition variables may be mid-use by them: the child
    // starts with new, empty lanes, and the old ones are left untouched.
    ovra::fork::on_fork(nullptr, nullptr, [] {
      for (auto& b : lanes) {
        bool stopped = b->stopped;
        b = new Blocking;
        b->stopped = stopped;
      }
    });
  });
  return *lanes[static_cast<std::size_t>(lane)];
}

// How long an idle blocking thread stays awake for the next job.
constexpr std::chrono::microseconds kBlockingSpin{100};

thread_local const std::atomic<bool>* thread_abandonment = nullptr;

void blocking_worker(Blocking& b, ThreadHooks hooks) {
  if (hooks.on_start) hooks.on_start();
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
    // A caller that submits job after job (a blocking run on the main thread
    // per call) finds this thread still awake for a moment: waking a sleeping
    // thread costs tens of microseconds, more than a short job itself.
    const auto spin_until = std::chrono::steady_clock::now() + kBlockingSpin;
    while (!b.stopped && b.jobs.empty() && std::chrono::steady_clock::now() < spin_until) {
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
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

void BlockingPool::submit(std::function<void()> job, std::function<void()> back, BlockingLane lane) {
  auto& b = blocking(lane);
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
    b.threads.emplace_back(blocking_worker, std::ref(b), std::move(hooks));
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
  bool all_ended = true;
  for (auto lane : {BlockingLane::Runs, BlockingLane::Calls}) {
    auto& b = blocking(lane);
    std::vector<std::thread> threads;
    std::deque<BlockingJob> dropped;
    bool ended;
    {
      std::unique_lock<std::mutex> lock(b.mutex);
      b.stopped = true;
      dropped.swap(b.jobs);
      threads.swap(b.threads);
      b.wake.notify_all();
      ended = b.ended.wait_until(lock, deadline, [&] { return b.running == 0; });
    }
    for (auto& t : threads) {
      if (!t.joinable()) continue;
      if (ended)
        t.join();
      else
        t.detach();  // still inside its job: left to itself
    }
    all_ended = all_ended && ended;
  }
  if (!all_ended) return;
  ThreadHooks hooks;
  {
    std::lock_guard<std::mutex> lock(registry().mutex);
    hooks = registry().hooks;
  }
  if (hooks.after_stop) hooks.after_stop();
}

AbandonScope::AbandonScope(const std::atomic<bool>& abandoned) noexcept : outer_(thread_abandonment) {
  thread_abandonment = &abandoned;
}

AbandonScope::~AbandonScope() { thread_abandonment = outer_; }

bool call_abandoned() noexcept { return thread_abandonment != nullptr && thread_abandonment->load(); }

const std::atomic<bool>* current_abandonment() noexcept { return thread_abandonment; }

namespace {
std::atomic<bool (*)() noexcept> interruption_check{nullptr};
}  // namespace

bool wait_interrupted() noexcept {
  if (call_abandoned()) return true;
  auto check = interruption_check.load();
  return check != nullptr && check();
}

void set_wait_interruption_check(bool (*check)() noexcept) noexcept { interruption_check.store(check); }

}  // namespace tarvello
