#include "engine/core/graph/detail/thread_holds.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/core/graph/engine.h"
#include "engine/core/graph/run_context.h"

namespace tarvello::graph {

namespace {

using Key = std::pair<const void*, std::string>;

struct Holds {
  std::mutex mutex;
  std::condition_variable released;
  std::map<Key, std::vector<const ThreadHold::Holder*>> threads;
  HoldWaiter waiter;  // set once, before any run
};

// Leaked on purpose: runs may still end while static objects are being
// destroyed at process exit.
Holds& holds() {
  static auto* h = [] {
    auto* made = new Holds;
    ovra::fork::hold_across_fork(made->mutex);
    return made;
  }();
  return *h;
}

thread_local const RunContext* node_caller = nullptr;

// Whether `h` keeps an entry that waits for `wait` from going on; `own` is
// the hold of the run whose node makes the call.
bool blocks(const ThreadHold::Holder* h, HoldWait wait, const void* own) {
  if (h == own || h->made_in.inherited()) return false;
  if (wait == HoldWait::Everything || !h->token) return true;
  return h->token->is_cancelled();
}

}  // namespace

void set_hold_waiter(HoldWaiter waiter) {
  auto& h = holds();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.waiter = std::move(waiter);
}

ThreadHold::ThreadHold(ThreadHold&& other) noexcept : holder_(std::move(other.holder_)) {}

ThreadHold& ThreadHold::operator=(ThreadHold&& other) noexcept {
  if (this != &other) {
    release();
    holder_ = std::move(other.holder_);
  }
  return *this;
}

ThreadHold::~ThreadHold() { release(); }

void ThreadHold::release() noexcept {
  if (!holder_) return;
  auto& h = holds();
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    auto it = h.threads.find(Key{holder_->store, holder_->thread_id});
    if (it != h.threads.end()) {
      std::erase(it->second, holder_.get());
      if (it->second.empty()) h.threads.erase(it);
    }
  }
  h.released.notify_all();
  holder_.reset();
}

bool ThreadHold::answer() {
  if (!holder_) return true;
  auto& h = holds();
  std::lock_guard<std::mutex> lock(h.mutex);
  auto it = h.threads.find(Key{holder_->store, holder_->thread_id});
  if (it != h.threads.end())
    for (const auto* other : it->second)
      if (other != holder_.get() && other->answering && !other->made_in.inherited()) return false;
  holder_->answering = true;
  return true;
}

ThreadHold hold_thread(const CheckpointStore* store, const std::string& thread_id, HoldWait wait, const char* operation,
                       std::shared_ptr<CancelToken> token) {
  ThreadHold hold;
  if (!store) return hold;
  auto holder = std::make_unique<ThreadHold::Holder>();
  holder->store = store;
  holder->thread_id = thread_id;
  holder->token = std::move(token);
  const void* own = node_caller ? node_caller->thread_hold : nullptr;
  auto& h = holds();
  Key key{store, thread_id};
  // Under the lock: the thread is free, so it is held at once, by this entry.
  auto take_if_free = [&]() {
    auto& list = h.threads[key];
    if (std::any_of(list.begin(), list.end(), [&](const auto* other) { return blocks(other, wait, own); }))
      return false;
    list.push_back(holder.get());
    return true;
  };
  HoldWaiter waiter;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (take_if_free()) {
      hold.holder_ = std::move(holder);
      return hold;
    }
    waiter = h.waiter;
  }
  const auto until = std::chrono::steady_clock::now() + kHoldWait;
  bool held = false;
  auto wait_some = [&](std::chrono::milliseconds slice) {
    std::unique_lock<std::mutex> lock(h.mutex);
    const auto deadline = std::min(until, std::chrono::steady_clock::now() + slice);
    held = h.released.wait_until(lock, deadline, take_if_free);
    return held || std::chrono::steady_clock::now() >= until;
  };
  try {
    if (waiter)
      waiter(wait_some);
    else
      while (!wait_some(std::chrono::milliseconds(100))) {
      }
  } catch (...) {
    if (held) hold.holder_ = std::move(holder);  // released as the exception leaves
    throw;
  }
  if (!held) {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (auto it = h.threads.find(key); it != h.threads.end() && it->second.empty()) h.threads.erase(it);
    throw std::runtime_error(std::string(operation) + ": thread '" + thread_id +
                             "' is still held by a run that has not ended after " + std::to_string(kHoldWait.count()) +
                             " s (a run whose caller was told it ended winds up its step in progress before the "
                             "thread is free" +
                             (wait == HoldWait::Everything ? "; an edit waits for every run of its thread" : "") +
                             "), so nothing of this call ran; call again once it has ended");
  }
  hold.holder_ = std::move(holder);
  return hold;
}

NodeCallScope::NodeCallScope(const RunContext* run) noexcept : previous_(std::exchange(node_caller, run)) {}
NodeCallScope::~NodeCallScope() { node_caller = previous_; }

const RunContext* calling_run() noexcept { return node_caller; }

}  // namespace tarvello::graph
