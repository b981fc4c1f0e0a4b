#pragma once
// The one registry of what a process forked from this one resets (os.fork,
// multiprocessing's fork start method). A forked child has only the thread
// that forked: the threads of the parent's pools, readers and starters, the
// connections it keeps alive and the servers it started are the parent's,
// and a lock one of its other threads held stays held for good. Every
// component that keeps such state registers here, by one of two means:
// - a lock a child must never find held is taken around every fork
//   (hold_across_fork), or a component registers what runs around it
//   (on_fork: its child handler starts a fresh pool, forgets a thread id);
// - an object made in one process and reached in a forked child tells so by
//   its ProcessStamp, and starts afresh there or refuses, leaving the
//   parent's threads, connections and servers untouched.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace ovra::fork {

// Registers what runs around every fork from now on: `prepare` in the parent
// just before it (the newest registration first), then `parent` in the parent
// and `child` in the child (the oldest first). Any may be empty. Register
// once per component, never while holding a lock that a `prepare` takes.
void on_fork(std::function<void()> prepare, std::function<void()> parent, std::function<void()> child);

// A process-wide lock (never destroyed) taken around every fork, so a child
// never finds it held by a thread it does not have.
void hold_across_fork(std::mutex& lock);

// How many forks separate this process from the first one: 0 there, one more
// in each forked child.
std::uint64_t generation() noexcept;

// The process an object was made in (or renewed for).
class ProcessStamp {
 public:
  // True in a forked child, for an object made in an ancestor.
  bool inherited() const noexcept { return made_ != generation(); }
  // The object is this process's from now on.
  void renew() noexcept { made_ = generation(); }

 private:
  std::uint64_t made_ = generation();
};

}  // namespace ovra::fork
