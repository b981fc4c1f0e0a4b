#include "engine/core/graph/detail/thread_holds.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>

#include "engine/core/base/worker_pool.h"
#include "engine/core/graph/calling_run.h"
#include "engine/core/graph/engine.h"
#include "engine/core/graph/run_context.h"

namespace tarvello::graph {

struct ThreadHold::Holder {
  std::shared_ptr<CheckpointStore> keep;  // released last
  std::string scope;
  std::string thread_id;
  std::uint64_t serial = 0;
  std::uint64_t parent = 0;            // the hold of the run whose node or tool took this one
  std::shared_ptr<CancelToken> token;  // a run's; null for an edit
  HoldFor what = HoldFor::Run;
  bool answering = false;  // guarded by the registry's lock
  std::unique_ptr<ThreadLease> lease;
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_cancel;
};

namespace {

using Key = std::pair<std::string, std::string>;  // scope, thread id

struct Holds {
  std::mutex mutex;
  std::condition_variable released;
  std::map<Key, ThreadHold::Holder*> threads;
  std::unordered_map<std::uint64_t, ThreadHold::Holder*> by_serial;
  std::uint64_t next_serial = 1;
  HoldWaiter waiter;  // set once, before any run
};

// Leaked on purpose: runs may still end while static objects are being
// destroyed at process exit.
Holds& holds() {
  static auto* h = new Holds;
  return *h;
}

struct Caller {
  const RunContext* run = nullptr;
  std::uint64_t hold = 0;
};
thread_local Caller caller;

// Under the registry's lock: the holder of (scope, thread) among the holds of
// the run the calls of this thread are made for, and the runs it runs inside.
const ThreadHold::Holder* own_holder(const Holds& h, const Key& key) {
  for (std::uint64_t id = caller.hold; id != 0;) {
    auto it = h.by_serial.find(id);
    if (it == h.by_serial.end()) return nullptr;
    const ThreadHold::Holder* holder = it->second;
    if (holder->scope == key.first && holder->thread_id == key.second) return holder;
    id = holder->parent;
  }
  return nullptr;
}

HoldBlocker describe(const ThreadHold::Holder* holder) {
  HoldBlocker b;
  b.remainder = holder->token && holder->token->is_cancelled();
  b.answering = holder->answering && !b.remainder;
  return b;
}

// Who the entry waited for, as its refusal names it.
enum class Waited : std::uint8_t { LiveRun, Remainder, Edit, Elsewhere };

Waited waited_for(const ThreadHold::Holder* holder) {
  if (!holder) return Waited::Elsewhere;
  if (!holder->token) return Waited::Edit;
  return holder->token->is_cancelled() ? Waited::Remainder : Waited::LiveRun;
}

[[noreturn]] void refuse_own(const char* operation, const std::string& thread_id, HoldFor what) {
  std::string remedy =
      what == HoldFor::Run
          ? "run it on a thread of its own (another thread id), or once that run has ended"
          : (std::string(operation) == "update_state"
                 ? "return the write from the node instead (its ChannelWrite, or a Command's updates, joins the "
                   "run's state when its step commits)"
                 : "make it once that run has ended");
  throw std::runtime_error(std::string(operation) + ": thread '" + thread_id +
                           "' is the thread of the run this call is made from (from one of its nodes, or a tool one "
                           "of them called): that run saves its next step over what this call would leave, and it "
                           "cannot end while this call waits for it, so nothing of this call ran; " +
                           remedy);
}

[[noreturn]] void refuse_wait(const char* operation, const std::string& thread_id, Waited who) {
  std::string holder;
  switch (who) {
    case Waited::LiveRun:
      holder =
          "a run of the thread that is still going in this process (a run can hold its thread longer; a call made "
          "on a thread that one of its own nodes started waits for that very run)";
      break;
    case Waited::Remainder:
      holder =
          "a run of the thread whose caller was told it ended, still winding up its step in progress (it saves "
          "nothing more)";
      break;
    case Waited::Edit: holder = "an update, fork or delete of the thread"; break;
    case Waited::Elsewhere:
      holder =
          "a run, update, fork or delete of the thread in another process, or through another store object on the "
          "same database";
      break;
  }
  throw std::runtime_error(std::string(operation) + ": thread '" + thread_id + "' is still held after " +
                           std::to_string(kHoldWait.count()) + " s by " + holder +
                           ", so nothing of this call ran; call again once it has ended");
}

// How long a wait for a hold kept in the store sleeps before it asks again:
// short at first (a holder that is about to let go), then the poll period.
std::chrono::milliseconds store_poll(int attempt) {
  static constexpr int kSleepsMs[] = {1, 2, 5, 10, 20};
  constexpr int kLast = static_cast<int>(std::size(kSleepsMs)) - 1;
  return std::chrono::milliseconds(kSleepsMs[std::min(attempt, kLast)]);
}

}  // namespace

void set_hold_waiter(HoldWaiter waiter) {
  auto& h = holds();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.waiter = std::move(waiter);
}

ThreadHold::ThreadHold() noexcept = default;
ThreadHold::ThreadHold(ThreadHold&& other) noexcept : holder_(std::move(other.holder_)) {}

ThreadHold& ThreadHold::operator=(ThreadHold&& other) noexcept {
  if (this != &other) {
    release();
    holder_ = std::move(other.holder_);
  }
  return *this;
}

ThreadHold::~ThreadHold() { release(); }

std::uint64_t ThreadHold::id() const noexcept { return holder_ ? holder_->serial : 0; }

void ThreadHold::release() noexcept {
  if (!holder_) return;
  // The store's hold goes first: a waiter of this process that is woken
  // below finds the store's hold free too.
  holder_->on_cancel.reset();
  holder_->lease.reset();
  auto& h = holds();
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    auto it = h.threads.find(Key{holder_->scope, holder_->thread_id});
    if (it != h.threads.end() && it->second == holder_.get()) h.threads.erase(it);
    h.by_serial.erase(holder_->serial);
  }
  h.released.notify_all();
  holder_.reset();
}

void ThreadHold::mark_answering() noexcept {
  if (!holder_) return;
  std::lock_guard<std::mutex> lock(holds().mutex);
  holder_->answering = true;
}

void ThreadHold::save_owned(CheckpointStore& store, Checkpoint&& checkpoint) const {
  if (holder_ && holder_->lease)
    holder_->lease->save(checkpoint);
  else
    store.save_owned(std::move(checkpoint));
}

void ThreadHold::save(CheckpointStore& store, const Checkpoint& checkpoint) const {
  if (holder_ && holder_->lease)
    holder_->lease->save(checkpoint);
  else
    store.save(checkpoint);
}

bool ThreadHold::save_if_latest(CheckpointStore& store, const Checkpoint& checkpoint,
                                const std::string& latest_id) const {
  if (holder_ && holder_->lease) return holder_->lease->save_if_latest(checkpoint, latest_id);
  return store.save_if_latest(checkpoint, latest_id);
}

void ThreadHold::put_writes(CheckpointStore& store, const std::string& thread_id,
                            const std::string& parent_checkpoint_id, const PendingWrite& write) const {
  if (holder_ && holder_->lease && holder_->thread_id == thread_id)
    holder_->lease->put_writes(parent_checkpoint_id, write);
  else
    store.put_writes(thread_id, parent_checkpoint_id, write);
}

ThreadLease* ThreadHold::lease() const noexcept { return holder_ ? holder_->lease.get() : nullptr; }

void with_thread_held(CheckpointStore& store, const std::string& thread_id, const char* operation,
                      const std::function<void(ThreadLease*)>& fn) {
  ThreadHold hold = hold_thread(&store, nullptr, thread_id, HoldFor::Edit, operation);
  fn(hold.lease());
}

ThreadHold hold_thread(CheckpointStore* store, std::shared_ptr<CheckpointStore> keep, const std::string& thread_id,
                       HoldFor what, const char* operation, std::shared_ptr<CancelToken> token,
                       const BeforeWait& before_wait) {
  ThreadHold hold;
  if (!store) return hold;
  auto holder = std::make_unique<ThreadHold::Holder>();
  holder->keep = std::move(keep);
  holder->scope = store->thread_scope();
  holder->thread_id = thread_id;
  holder->parent = caller.hold;
  holder->token = std::move(token);
  holder->what = what;
  const bool durable = store->keeps_thread_holds();
  const Key key{holder->scope, thread_id};
  auto& h = holds();

  // Where the entry stands: held in the process (then, for a durable store,
  // asking the store), or waiting for the process's holder.
  bool registered = false;
  const ThreadHold::Holder* blocker = nullptr;  // guarded by the lock; valid only under it
  HoldBlocker blocked{};
  Waited who = Waited::Elsewhere;
  auto unregister = [&]() noexcept {
    if (!registered) return;
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      h.threads.erase(key);
      h.by_serial.erase(holder->serial);
    }
    h.released.notify_all();
    registered = false;
  };
  // Under the lock: takes the process's hold if free, else notes the holder.
  auto take_if_free = [&]() {
    auto it = h.threads.find(key);
    if (it != h.threads.end()) {
      blocker = it->second;
      blocked = describe(blocker);
      who = waited_for(blocker);
      return false;
    }
    holder->serial = h.next_serial++;
    h.threads.emplace(key, holder.get());
    h.by_serial.emplace(holder->serial, holder.get());
    registered = true;
    return true;
  };

  HoldWaiter waiter;
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (own_holder(h, key)) {
      if (what == HoldFor::Read) return hold;  // read as it is: the run's own checkpoints
      refuse_own(operation, thread_id, what);
    }
    take_if_free();
    waiter = h.waiter;
  }

  try {
    const auto until = std::chrono::steady_clock::now() + kHoldWait;
    bool told = false;
    int attempts = 0;
    enum class Next : std::uint8_t { Wait, Held, Tell, TimedOut };
    Next next = Next::Wait;
    // One look, and at most `slice` of waiting: for the process's holder to
    // let go, or before the store is asked again.
    auto wait_some = [&](std::chrono::milliseconds slice) {
      const auto now = std::chrono::steady_clock::now();
      if (!registered) {
        std::unique_lock<std::mutex> lock(h.mutex);
        if (!take_if_free()) {
          if (!told && before_wait && !blocked.remainder) {
            next = Next::Tell;
            return true;
          }
          if (now >= until) {
            next = Next::TimedOut;
            return true;
          }
          h.released.wait_until(lock, std::min(until, now + slice));
          if (!take_if_free()) return false;
        }
      }
      if (!durable) {
        next = Next::Held;
        return true;
      }
      holder->lease = store->try_hold_thread(thread_id);
      if (holder->lease) {
        next = Next::Held;
        return true;
      }
      blocked = HoldBlocker{};
      who = Waited::Elsewhere;
      if (!told && before_wait) {
        next = Next::Tell;
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) {
        next = Next::TimedOut;
        return true;
      }
      std::this_thread::sleep_for(std::min(slice, store_poll(attempts++)));
      return false;
    };
    for (;;) {
      // The first look goes without the waiter: a free thread costs no wait.
      if (!wait_some(std::chrono::milliseconds(0))) {
        if (waiter) {
          waiter(wait_some);
        } else {
          while (!wait_some(std::chrono::milliseconds(20)))
            if (wait_interrupted()) throw std::runtime_error(std::string(operation) + ": the wait was interrupted");
        }
      }
      if (next == Next::Held) break;
      if (next == Next::TimedOut) refuse_wait(operation, thread_id, who);
      if (next == Next::Tell) {
        told = true;
        before_wait(blocked);
        next = Next::Wait;
      }
    }
  } catch (...) {
    holder->lease.reset();
    unregister();
    throw;
  }
  if (holder->lease && holder->token) {
    ThreadLease* lease = holder->lease.get();
    holder->on_cancel = std::make_unique<std::stop_callback<std::function<void()>>>(
        holder->token->stop_token(), std::function<void()>([lease] { lease->interrupt(); }));
  }
  hold.holder_ = std::move(holder);
  return hold;
}

NodeCallScope::NodeCallScope(const RunContext* run) noexcept : previous_run_(caller.run), previous_hold_(caller.hold) {
  caller.run = run;
  caller.hold = run ? run->thread_hold : 0;
}
NodeCallScope::~NodeCallScope() {
  caller.run = previous_run_;
  caller.hold = previous_hold_;
}

const RunContext* calling_run() noexcept { return caller.run; }
std::uint64_t calling_hold() noexcept { return caller.hold; }

CallerScope::CallerScope(std::uint64_t hold) noexcept : previous_run_(caller.run), previous_hold_(caller.hold) {
  caller.run = nullptr;
  caller.hold = hold;
}
CallerScope::~CallerScope() {
  caller.run = previous_run_;
  caller.hold = previous_hold_;
}

}  // namespace tarvello::graph
