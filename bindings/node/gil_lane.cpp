#include "module/common.h"

#include "bindings/node/gil_lane.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "sdk/core/fork.h"

namespace tarvello::pybind::detail {
namespace {

enum : int { kQueued = 0, kRunning = 1, kDone = 2 };

// How long a queued call may wait before its own thread takes it back. A
// queue drains in a few microseconds per call; a wait this long means the
// thread running the queue is held up inside a call.
constexpr auto kTakeBack = std::chrono::microseconds(300);
// Waiting callers first spin this long: a wake-up costs more than the calls
// ahead of them usually take.
constexpr auto kSpin = std::chrono::microseconds(100);
// A call the holder has been running this long has most likely let go of the
// GIL to wait (a sleep, I/O, a barrier): a newcomer then takes the GIL itself
// instead of queueing behind a call that may not end soon.
constexpr auto kHolderStalled = std::chrono::microseconds(200);

struct Waiter {
  LaneCall* call;
  std::condition_variable* done;
};

struct Lane {
  std::mutex mutex;
  std::deque<Waiter> queue;
  bool running = false;                                // a thread holds the GIL for the queue
  std::chrono::steady_clock::time_point call_started;  // of the holder's current call
};

// Python's default switch interval: how long a lease keeps the GIL through
// engine work before a call lets it go once (see GilLease).
constexpr auto kLeaseSlice = std::chrono::milliseconds(5);

thread_local bool in_lane = false;
thread_local GilLease* current_lease = nullptr;
thread_local std::weak_ptr<OwedWork> owed;

// Used by engine threads up to process exit. Its lock is taken around every
// fork, so a forked child never finds it held by a thread it does not have;
// the calls queued then are the parent's (their threads are not in the
// child), so the child starts with none, and with no thread running them
// unless the forking thread was that thread (it goes on with the queue).
Lane& lane() {
  static Lane* l = [] {
    auto* made = new Lane;
    ovra::fork::hold_across_fork(made->mutex);
    ovra::fork::on_fork(nullptr, nullptr, [made] {
      made->queue.clear();
      if (!in_lane) made->running = false;
    });
    return made;
  }();
  return *l;
}

void invoke(LaneCall& call) noexcept {
  if (!call.owed.expired()) {
    if (std::shared_ptr<OwedWork> work = call.owed.lock()) work->settle();
    call.owed.reset();
  }
  try {
    call.invoke(call.target);
  } catch (...) {
    // The interpreter ended this thread at exit inside a call that was not
    // guarded (the GIL is lost): the thread stays here.
    park_if_forced_unwind();
    call.error = std::current_exception();
  }
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void run_on_own_thread(LaneCall& call) {
  GilHold gil;
  in_lane = true;
  invoke(call);
  in_lane = false;
}

}  // namespace

std::weak_ptr<OwedWork> take_owed() noexcept { return std::move(owed); }

void run_in_lane(LaneCall& call) {
  if (GilLease* lease = GilLease::in_force()) {
    lease->hold();
    invoke(call);
    return;
  }
  if (in_lane) {
    // A call made from inside a queued call (a node running a graph of its own).
    GilHold gil;
    invoke(call);
    return;
  }
  Lane& l = lane();
  std::condition_variable done;
  bool lead = false;
  bool own = false;
  {
    std::lock_guard<std::mutex> lock(l.mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!l.running) {
      l.running = lead = true;
      l.call_started = now;
    } else if (now - l.call_started >= kHolderStalled) {
      own = true;
    } else {
      l.queue.push_back(Waiter{&call, &done});
    }
  }
  if (own) {
    run_on_own_thread(call);
    return;
  }
  if (lead) {
    GilHold gil;
    in_lane = true;
    invoke(call);  // its own call first: a queued call may wait for it
    for (;;) {
      Waiter next;
      {
        std::lock_guard<std::mutex> lock(l.mutex);
        if (l.queue.empty()) {
          l.running = false;
          break;
        }
        next = l.queue.front();
        l.queue.pop_front();
        next.call->state = kRunning;
        l.call_started = std::chrono::steady_clock::now();
      }
      invoke(*next.call);
      std::lock_guard<std::mutex> lock(l.mutex);
      next.call->state = kDone;
      next.done->notify_one();  // under the lock: the waiter's frame is still there
    }
    in_lane = false;
    return;
  }

  // Spin without the lock, so the thread running the queue never waits for it.
  const auto start = std::chrono::steady_clock::now();
  while (call.state.load(std::memory_order_acquire) != kDone) {
    for (int i = 0; i < 64; ++i) cpu_relax();
    if (std::chrono::steady_clock::now() - start >= kSpin) break;
  }
  std::unique_lock<std::mutex> lock(l.mutex);
  if (call.state == kDone) return;
  if (!done.wait_until(lock, start + kTakeBack, [&] { return call.state == kDone; }) && call.state == kQueued) {
    for (auto it = l.queue.begin(); it != l.queue.end(); ++it)
      if (it->call == &call) {
        l.queue.erase(it);
        break;
      }
    lock.unlock();
    run_on_own_thread(call);
    return;
  }
  done.wait(lock, [&] { return call.state == kDone; });
}

}  // namespace tarvello::pybind::detail

namespace tarvello::pybind {

GilLease::GilLease(bool kept) : previous_(std::exchange(detail::current_lease, this)) {
  if (kept)
    taken_ = std::chrono::steady_clock::now();
  else
    released_.emplace();
}

GilLease::~GilLease() {
  released_.reset();
  detail::current_lease = previous_;
}

void GilLease::end() noexcept {
  over_ = true;
  if (!released_) released_.emplace();
}

GilLease* GilLease::in_force() noexcept {
  GilLease* lease = detail::current_lease;
  return lease && !lease->over_ ? lease : nullptr;
}

void GilLease::hold() {
  const auto now = std::chrono::steady_clock::now();
  if (!released_) {
    if (now - taken_ < detail::kLeaseSlice) return;
    // Held a switch interval already: a thread that waited that long for the
    // GIL has asked for it, and letting it go hands it over.
    released_.emplace();
  }
  released_.reset();  // exit-aware: parks the thread once the interpreter finalises
  taken_ = std::chrono::steady_clock::now();
}

void owe_before_next_call(std::weak_ptr<OwedWork> work) noexcept { detail::owed = std::move(work); }

}  // namespace tarvello::pybind
