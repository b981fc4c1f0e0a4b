#pragma once
// Who holds a thread of a checkpoint store. A run holds its thread from its
// start until it has really stopped, whether or not its caller still waits
// for it: a caller told that its run ended (Ctrl-C, a cancelled future, a
// timeout) may leave a remainder winding up (a node busy on a pool thread).
// An edit (update_state, fork, delete_thread) holds the thread while it
// reads and writes. A thread has one holder at a time: every entry holds the
// thread before it reads it, waiting for the holder before it (at most
// kHoldWait), so that nothing it does runs beside another.
//
// The process's holds come first, keyed by the place the store's threads
// live (CheckpointStore::thread_scope): a fast path that wakes a waiter the
// moment the holder before it lets go. A store that keeps holds of its own
// (the durable stores: CheckpointStore::keeps_thread_holds) is held there
// too, for the holder's length, so that holders of other processes and other
// store objects meet it; the holder's writes go through that hold
// (ThreadLease) and are made where it is held.
//
// A hold belongs to the process that took it: in a forked child the holds of
// the parent's runs (whose threads are not there) hold nothing of the
// process's, their store holds are never written through nor released there,
// and they still hold the thread in the store for the child as for anyone.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/core/base/cancel_token.h"
#include "engine/core/graph/checkpoint_store.h"

namespace tarvello::graph {

// What an entry holds the thread for.
enum class HoldFor : std::uint8_t {
  Run,   // a run or an answer (ThreadHold::mark_answering once it answers a pause)
  Edit,  // update_state, the new thread of a fork, delete_thread
  Read,  // the source of a fork: read as its last holder left it
};

// The longest an entry waits for the holder before it; then it refuses.
inline constexpr std::chrono::seconds kHoldWait{30};

// The holder an entry is about to wait for, as far as the process knows it.
struct HoldBlocker {
  // Only the remainder of a run of this process whose caller was told it
  // ended: it saves nothing more, and winds up.
  bool remainder = false;
  // A run of this process answering a pause.
  bool answering = false;
};
// Called (at most once) before the entry waits for a holder that is not a
// remainder, with what is known of it: the entry may refuse there, by
// throwing, having done nothing. A run going on from what the holder is
// doing reads where the thread stands first.
using BeforeWait = std::function<void(const HoldBlocker&)>;

class ThreadHold {
 public:
  struct Holder;
  ThreadHold() noexcept;  // holds nothing
  ThreadHold(ThreadHold&& other) noexcept;
  ThreadHold& operator=(ThreadHold&& other) noexcept;
  ThreadHold(const ThreadHold&) = delete;
  ThreadHold& operator=(const ThreadHold&) = delete;
  ~ThreadHold();

  // The hold's number (RunContext::thread_hold); 0 for a hold of nothing.
  std::uint64_t id() const noexcept;
  // The holder answers a pause from now on: a second answer that meets it
  // is refused at once rather than waiting for it.
  void mark_answering() noexcept;

  // Writes of the held thread: through the store's own hold of it when the
  // store keeps one, else through the store itself.
  void save_owned(CheckpointStore& store, Checkpoint&& checkpoint) const;
  void save(CheckpointStore& store, const Checkpoint& checkpoint) const;
  bool save_if_latest(CheckpointStore& store, const Checkpoint& checkpoint, const std::string& latest_id) const;
  void put_writes(CheckpointStore& store, const std::string& thread_id, const std::string& parent_checkpoint_id,
                  const PendingWrite& write) const;
  // The store's own hold of the thread; null when the store keeps none.
  // (In a process forked from the holder's, using it throws.)
  ThreadLease* lease() const;

 private:
  friend ThreadHold hold_thread(CheckpointStore*, std::shared_ptr<CheckpointStore>, const std::string&, HoldFor,
                                const char*, std::shared_ptr<CancelToken>, const BeforeWait&);
  void release() noexcept;
  std::unique_ptr<Holder> holder_;
};

// Waits until the thread of `store` is free, then holds it: for a run, with
// the run's token (a cancelled one marks a remainder; cancelling it
// interrupts a write under way through the store's hold). The wait goes
// through the embedding's hold waiter (set_hold_waiter, engine.h), which may
// throw (Ctrl-C); after kHoldWait it throws std::runtime_error naming
// `operation`, the thread and its holder, having done nothing. An entry made
// from inside a node or tool of the run that holds the thread (or of a run
// started inside one) never waits for it: a read is made as it is, a run or
// an edit is refused at once. `keep` (when given) is kept alive as long as
// the hold. A null store holds nothing.
ThreadHold hold_thread(CheckpointStore* store, std::shared_ptr<CheckpointStore> keep, const std::string& thread_id,
                       HoldFor what, const char* operation, std::shared_ptr<CancelToken> token = nullptr,
                       const BeforeWait& before_wait = nullptr);
inline ThreadHold hold_thread(const std::shared_ptr<CheckpointStore>& store, const std::string& thread_id, HoldFor what,
                              const char* operation, std::shared_ptr<CancelToken> token = nullptr,
                              const BeforeWait& before_wait = nullptr) {
  return hold_thread(store.get(), store, thread_id, what, operation, std::move(token), before_wait);
}

}  // namespace tarvello::graph
