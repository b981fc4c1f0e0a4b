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
#include "sdk/core/fork.h"

namespace tarvello::graph {

constinit thread_local calling_detail::CallingThread calling_detail::calling_thread;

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
  ovra::fork::ProcessStamp made_in;  // the process the hold is of: a parent's, in a forked child, holds nothing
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
// destroyed at process exit. A forked child starts with no holds: those it
// inherited are its parent's runs', which go on there (the parent's holds in
// a durable store still hold the threads for the child too).
Holds& holds() {
  static auto* h = [] {
    auto* made = new Holds;
    ovra::fork::hold_across_fork(made->mutex);
    ovra::fork::on_fork(nullptr, nullptr, [made] {
      made->threads.clear();
      made->by_serial.clear();
    });
    return made;
  }();
  return *h;
}

// The store's hold, for a write: one inherited from the parent process (a run
// that forked inside a node) is the parent's, never used in the child.
ThreadLease* usable_lease(const std::unique_ptr<ThreadHold::Holder>& holder) {
  if (!holder || !holder->lease) return nullptr;
  if (holder->made_in.inherited())
    throw ovra::fork::Inherited(
        "the hold of thread '" + holder->thread_id +
        "' belongs to the process this one was forked from: nothing is written through it here");
  return holder->lease.get();
}

// Under the registry's lock: the holder of (scope, thread) among the holds of
// the run the calls of this thread are made for, and the runs it runs inside.
const ThreadHold::Holder* own_holder(const Holds& h, const Key& key) {
  for (std::uint64_t id = calling_detail::calling_thread.hold; id != 0;) {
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
  if (holder_->made_in.inherited()) {
    // In a forked child: the store's hold is the parent's (releasing it here
    // would act on the parent's session or file), and so is the registry
    // entry, which the child dropped. Left as it is.
    (void)holder_->on_cancel.release();
    (void)holder_->lease.release();
    (void)holder_.release();
    return;
  }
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
  if (ThreadLease* held = usable_lease(holder_))
    held->save(checkpoint);
  else
    store.save_owned(std::move(checkpoint));
}

void ThreadHold::save(CheckpointStore& store, const Checkpoint& checkpoint) const {
  if (ThreadLease* held = usable_lease(holder_))
    held->save(checkpoint);
  else
    store.save(checkpoint);
}

bool ThreadHold::save_if_latest(CheckpointStore& store, const Checkpoint& checkpoint,
                                const std::string& latest_id) const {
  if (ThreadLease* held = usable_lease(holder_)) return held->save_if_latest(checkpoint, latest_id);
  return store.save_if_latest(checkpoint, latest_id);
}

void ThreadHold::put_writes(CheckpointStore& store, const std::string& thread_id,
                            const std::string& parent_checkpoint_id, const PendingWrite& write) const {
  ThreadLease* held = usable_lease(holder_);
  if (held && holder_->thread_id == thread_id)
    held->put_writes(parent_checkpoint_id, write);
  else
    store.put_writes(thread_id, parent_checkpoint_id, write);
}

ThreadLease* ThreadHold::lease() const { return usable_lease(holder_); }

void with_thread_held(CheckpointStore& store, const std::string& thread_id, const char* operation,
                      const std::function<void(ThreadLease*)>& fn) {
  ThreadHold hold = hold_thread(&store, nullptr, thread_id, HoldFor::Edit, operation);
  fn(hold.lease());
}

namespace {

// One entry's way to the hold of a thread: the process's hold first (or a
// place in line for it), then, for a store that keeps holds, the store's.
class Acquisition {
 public:
  Acquisition(CheckpointStore& store, std::unique_ptr<ThreadHold::Holder> holder)
      : store_(store),
        holder_(std::move(holder)),
        key_{holder_->scope, holder_->thread_id},
        durable_(store.keeps_thread_holds()),
        h_(holds()) {}
  ~Acquisition() { give_up(); }

  // Under the registry's lock: the entry is made inside a run of the thread.
  bool own() const { return own_holder(h_, key_) != nullptr; }

  // What the entry waits for next, after one look and at most `slice` of
  // waiting (for the process's holder to let go, or before the store is
  // asked again).
  enum class Next : std::uint8_t { Wait, Held, Tell, TimedOut };
  Next look(std::chrono::milliseconds slice, bool told, bool telling) {
    const auto now = std::chrono::steady_clock::now();
    if (!registered_) {
      std::unique_lock<std::mutex> lock(h_.mutex);
      if (!take_if_free()) {
        if (!told && telling && !blocked_.remainder) return Next::Tell;
        if (now >= until_) return Next::TimedOut;
        h_.released.wait_until(lock, std::min(until_, now + slice));
        if (!take_if_free()) return Next::Wait;
      }
    }
    if (!durable_) return Next::Held;
    holder_->lease = store_.try_hold_thread(holder_->thread_id);
    if (holder_->lease) return Next::Held;
    blocked_ = HoldBlocker{};
    who_ = Waited::Elsewhere;
    if (!told && telling) return Next::Tell;
    if (std::chrono::steady_clock::now() >= until_) return Next::TimedOut;
    std::this_thread::sleep_for(std::min(slice, store_poll(attempts_++)));
    return Next::Wait;
  }

  const HoldBlocker& blocked() const noexcept { return blocked_; }
  Waited who() const noexcept { return who_; }
  // The hold, once look() said Held.
  std::unique_ptr<ThreadHold::Holder> take() {
    registered_ = false;
    return std::move(holder_);
  }

  // Lets go of the place in line, and of the store's hold if it was taken.
  void give_up() noexcept {
    if (holder_) holder_->lease.reset();
    if (!registered_) return;
    {
      std::lock_guard<std::mutex> lock(h_.mutex);
      h_.threads.erase(key_);
      h_.by_serial.erase(holder_->serial);
    }
    h_.released.notify_all();
    registered_ = false;
  }

 private:
  // Under the lock: takes the process's hold if free, else notes the holder.
  bool take_if_free() {
    auto it = h_.threads.find(key_);
    if (it != h_.threads.end()) {
      blocked_ = describe(it->second);
      who_ = waited_for(it->second);
      return false;
    }
    holder_->serial = h_.next_serial++;
    h_.threads.emplace(key_, holder_.get());
    h_.by_serial.emplace(holder_->serial, holder_.get());
    registered_ = true;
    return true;
  }

  CheckpointStore& store_;
  std::unique_ptr<ThreadHold::Holder> holder_;
  const Key key_;
  const bool durable_;
  Holds& h_;
  const std::chrono::steady_clock::time_point until_ = std::chrono::steady_clock::now() + kHoldWait;
  bool registered_ = false;
  HoldBlocker blocked_{};
  Waited who_ = Waited::Elsewhere;
  int attempts_ = 0;
};

}  // namespace

ThreadHold hold_thread(CheckpointStore* store, std::shared_ptr<CheckpointStore> keep, const std::string& thread_id,
                       HoldFor what, const char* operation, std::shared_ptr<CancelToken> token,
                       const BeforeWait& before_wait) {
  ThreadHold hold;
  if (!store) return hold;
  auto holder = std::make_unique<ThreadHold::Holder>();
  holder->keep = std::move(keep);
  holder->scope = store->thread_scope();
  holder->thread_id = thread_id;
  holder->parent = calling_detail::calling_thread.hold;
  holder->token = std::move(token);
  holder->what = what;
  Acquisition acquisition(*store, std::move(holder));
  HoldWaiter waiter;
  {
    std::lock_guard<std::mutex> lock(holds().mutex);
    if (acquisition.own()) {
      if (what == HoldFor::Read) return hold;  // read as it is: the run's own checkpoints
      refuse_own(operation, thread_id, what);
    }
    waiter = holds().waiter;
  }
  bool told = false;
  const bool telling = static_cast<bool>(before_wait);
  using Next = Acquisition::Next;
  Next next = Next::Wait;
  auto wait_some = [&](std::chrono::milliseconds slice) {
    next = acquisition.look(slice, told, telling);
    return next != Next::Wait;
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
    if (next == Next::TimedOut) refuse_wait(operation, thread_id, acquisition.who());
    if (next == Next::Tell) {
      told = true;
      before_wait(acquisition.blocked());
    }
  }
  hold.holder_ = acquisition.take();
  if (hold.holder_->lease && hold.holder_->token) {
    ThreadLease* lease = hold.holder_->lease.get();
    hold.holder_->on_cancel = std::make_unique<std::stop_callback<std::function<void()>>>(
        hold.holder_->token->stop_token(), std::function<void()>([lease] { lease->interrupt(); }));
  }
  return hold;
}

const RunContext* calling_run() noexcept { return calling_detail::calling_thread.run; }
std::uint64_t calling_hold() noexcept { return calling_detail::calling_thread.hold; }

}  // namespace tarvello::graph
