#pragma once
// Who holds a thread of a checkpoint store. A run holds its thread from its
// start until it has really stopped, whether or not its caller still waits
// for it: a caller told that its run ended (Ctrl-C, a cancelled future, a
// timeout) may leave a remainder winding up (a node busy on a pool thread).
// An edit (update_state, fork) holds the thread while it reads and saves.
// Every entry consults the holds of its thread before it reads it, so that
// nothing it does interleaves with a remainder or lands under a running answer.
//
// The holds are the process's: runs of other processes that share a durable
// store meet through the store itself (the claim of a pause, save_if_latest).
// In a forked child the holds of the parent's runs (whose threads are not
// there) hold nothing.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/base/cancel_token.h"
#include "sdk/core/fork.h"

namespace tarvello::graph {

class CheckpointStore;
struct RunContext;

// What an entry waits for before it holds the thread.
enum class HoldWait : std::uint8_t {
  // A run or an answer: the remainders of runs whose callers were told they
  // ended (their tokens are cancelled), and edits under way. Runs whose
  // callers still wait may go on beside it, as they always could.
  Remainders,
  // An edit: every run and edit of the thread, so that the edit is made on
  // what the last of them left, and none of them saves over it.
  Everything,
};

// The longest an entry waits for the holds it must wait for; then it refuses.
inline constexpr std::chrono::seconds kHoldWait{30};

class ThreadHold {
 public:
  struct Holder {
    const void* store = nullptr;
    std::string thread_id;
    std::shared_ptr<CancelToken> token;  // a run's; null for an edit
    bool answering = false;              // guarded by the registry's lock
    ovra::fork::ProcessStamp made_in;    // a parent's, in a forked child, holds nothing
  };
  ThreadHold() = default;  // holds nothing
  ThreadHold(ThreadHold&& other) noexcept;
  ThreadHold& operator=(ThreadHold&& other) noexcept;
  ThreadHold(const ThreadHold&) = delete;
  ThreadHold& operator=(const ThreadHold&) = delete;
  ~ThreadHold();

  // Who holds: a run's context names its hold (RunContext::thread_hold), so
  // that a call from inside one of its nodes never waits for its own run.
  const void* id() const noexcept { return holder_.get(); }

  // The run answers a pause: false, and nothing changes, while another run of
  // this process answers one on the thread (of two answers at once, one goes
  // on, whatever the store). True for a hold of nothing.
  bool answer();

 private:
  friend ThreadHold hold_thread(const CheckpointStore*, const std::string&, HoldWait, const char*,
                                std::shared_ptr<CancelToken>);
  void release() noexcept;
  std::unique_ptr<Holder> holder_;
};

// Waits until the thread of `store` is free of what `wait` names, then holds
// it: for a run, with the run's token (a cancelled one marks a remainder);
// for an edit, with none. The wait goes through the embedding's hold waiter
// (set_hold_waiter, engine.h), which may throw (Ctrl-C); after kHoldWait it
// throws std::runtime_error naming `operation` and the thread, having done
// nothing. A call made inside a node of a run never waits for that run. A
// null store holds nothing.
ThreadHold hold_thread(const CheckpointStore* store, const std::string& thread_id, HoldWait wait, const char* operation,
                       std::shared_ptr<CancelToken> token = nullptr);

// For the length of a node's call on this thread: the run the node belongs
// to. A run started inside it (another graph, run from the node) is
// cancelled with it, and an entry made inside it does not wait for its hold.
class NodeCallScope {
 public:
  explicit NodeCallScope(const RunContext* run) noexcept;
  ~NodeCallScope();
  NodeCallScope(const NodeCallScope&) = delete;
  NodeCallScope& operator=(const NodeCallScope&) = delete;

 private:
  const RunContext* previous_;
};
// The run whose node this thread is calling now; null outside nodes.
const RunContext* calling_run() noexcept;

}  // namespace tarvello::graph
