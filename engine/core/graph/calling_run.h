#pragma once
// Who a call made on this thread is made for: the run whose node (or a tool
// that node called) makes it. A run started inside it is part of its work
// and is cancelled with it; an entry that would hold the run's own thread
// (detail/thread_holds.h) is refused at once instead of waiting for a run
// that cannot end before it.
#include <cstdint>

namespace tarvello::graph {

struct RunContext;

// For the length of a node's call on this thread: the run the node belongs to.
class NodeCallScope {
 public:
  explicit NodeCallScope(const RunContext* run) noexcept;
  ~NodeCallScope();
  NodeCallScope(const NodeCallScope&) = delete;
  NodeCallScope& operator=(const NodeCallScope&) = delete;

 private:
  const RunContext* previous_run_;
  std::uint64_t previous_hold_;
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
  explicit CallerScope(std::uint64_t hold) noexcept;
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  const RunContext* previous_run_;
  std::uint64_t previous_hold_;
};

}  // namespace tarvello::graph
