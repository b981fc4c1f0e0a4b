#pragma once
// Who a call made on this thread is made for: the run whose node (or a tool
// that node called) makes it. A run started inside it is part of its work
// and is cancelled with it; an entry that would hold the run's own thread
// (detail/thread_holds.h) is refused at once instead of waiting for a run
// that cannot end before it.
#include <cstdint>
#include <utility>

namespace tarvello::graph {

struct RunContext;

namespace calling_detail {
// What the calls made on this thread are made for (see below).
struct CallingThread {
  const RunContext* run = nullptr;
  std::uint64_t hold = 0;
};
extern constinit thread_local CallingThread calling_thread;
}  // namespace calling_detail

// For the length of a node's call on this thread: the run the node belongs
// to, with its hold (RunContext::thread_hold). Inline: every call of a node
// makes one.
class NodeCallScope {
 public:
  NodeCallScope(const RunContext* run, std::uint64_t hold) noexcept
      : previous_(std::exchange(calling_detail::calling_thread, calling_detail::CallingThread{run, hold})) {}
  ~NodeCallScope() { calling_detail::calling_thread = previous_; }
  NodeCallScope(const NodeCallScope&) = delete;
  NodeCallScope& operator=(const NodeCallScope&) = delete;

 private:
  calling_detail::CallingThread previous_;
};

// The run whose node this thread is calling now; null outside nodes (and on
// a tool's own thread).
const RunContext* calling_run() noexcept;

// The hold (RunContext::thread_hold) of the run a call on this thread is made
// for, 0 for none. A tool whose code runs elsewhere (a thread of its own, or
// later on the run's) takes it where the engine starts its call and gives it
// back around that code with a CallerScope.
std::uint64_t calling_hold() noexcept;

class CallerScope {
 public:
  explicit CallerScope(std::uint64_t hold) noexcept
      : previous_(std::exchange(calling_detail::calling_thread, calling_detail::CallingThread{nullptr, hold})) {}
  ~CallerScope() { calling_detail::calling_thread = previous_; }
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  calling_detail::CallingThread previous_;
};

}  // namespace tarvello::graph
