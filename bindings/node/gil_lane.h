#pragma once
// Calls into Python from engine threads that run Python nodes at once.
//
// Only one thread runs Python at a time. Handing the GIL from one waiting
// thread to the next for every short node call costs a thread wake-up per
// call, which dwarfs the call itself. Instead the calls queue up: the thread
// that holds the GIL runs the queued calls one after another, and each caller
// waits for its own call to be done. A call still queued after a short while
// is taken back and run by its own thread, so a call that blocks while
// holding no GIL (a barrier, I/O) never holds up the others.
#include "module/common.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "module/gil.h"

namespace tarvello::pybind {

// Work a thread leaves for its next call through the lane: done with the GIL
// held right before that call, on whichever thread runs it. A streamed run
// leaves the delivery of a node's start event so, and the event reaches the
// callback inside the node's own hold of the GIL instead of one of its own.
class OwedWork {
 public:
  virtual void settle() noexcept = 0;  // GIL held

 protected:
  ~OwedWork() = default;
};

// Replaces what this thread owed before (it is settled by other means too:
// owed work is only ever an earlier moment for something that happens anyway).
void owe_before_next_call(std::weak_ptr<OwedWork> work) noexcept;

namespace detail {
struct LaneCall {
  void (*invoke)(void*) = nullptr;
  void* target = nullptr;
  std::weak_ptr<OwedWork> owed;  // settled first
  std::exception_ptr error;
  std::atomic<int> state{0};  // queued, running, done; changed under the lane's mutex
};
std::weak_ptr<OwedWork> take_owed() noexcept;
void run_in_lane(LaneCall& call);
}  // namespace detail

// A blocking run called on a Python thread other than the main one keeps the
// GIL between its own Python nodes. Handing the GIL over at every node's end
// and taking it back at the next node's start lets every other thread that
// wants it take it in between: with a few threads running runs, the GIL
// changes hands (each time a thread wake-up) once per node instead of once
// per switch interval, as plain Python code does.
//
// The lease holds that state for the run's scope, on the run's thread. With
// `kept`, the run keeps the GIL from its start, so it goes from the caller's
// code into its first node, from one node to the next and back to the caller
// as a Python loop would: several threads running short runs hand the GIL
// over once per switch interval, as Python code does, not once per run (each
// hand-over a thread wake-up). The engine's work and any native nodes before
// its first Python node run holding it, as those between its Python nodes do
// (a node that awaits gives it up, below). Without it (a run whose store
// waits outside the process: its first reads, the thread's hold and latest
// checkpoint, wait there), it gives the GIL up at once and the first call
// into Python through the lane takes it back. Python's switch interval still
// applies inside the nodes' code, and a call that comes a switch interval or
// more after the GIL was taken lets it go once first, so engine work between
// nodes holds no other thread back longer than Python code would.
//
// Only plain calls keep it: once the run must await something (a step's tasks
// on the pool, a node that awaits, a retry, a hook, a save to a store that
// waits outside the process), end() gives the GIL up for good, and the rest
// of the run takes it per call as every engine thread does (the threads it
// waits for may need it). A wait for a thread another run holds gives the GIL
// up while it waits (the hold waiter). Call with the GIL held; the scope ends
// with it held.
class GilLease {
 public:
  explicit GilLease(bool kept);
  ~GilLease();
  GilLease(const GilLease&) = delete;
  GilLease& operator=(const GilLease&) = delete;

  // The run must await: the GIL is given up, and no later call keeps it.
  void end() noexcept;

  // The lease of this thread's innermost blocking run, while it keeps the GIL
  // for its calls (none once the run must await).
  static GilLease* in_force() noexcept;
  // Has this thread hold the GIL for a call (taken back, or let go once
  // first after a switch interval).
  void hold();

 private:
  std::optional<GilRelease> released_;  // engaged while the GIL is given up
  std::chrono::steady_clock::time_point taken_;
  bool over_ = false;
  GilLease* previous_;
};

// Runs fn() with the GIL held, on this thread or on another one that holds the
// GIL; an exception fn throws is rethrown here. Call without the GIL, or under
// a lease in force on this thread (fn then runs here, keeping the GIL).
template <class Fn>
void call_with_gil(Fn&& fn) {
  detail::LaneCall call;
  call.invoke = [](void* target) { (*static_cast<std::remove_reference_t<Fn>*>(target))(); };
  call.target = static_cast<void*>(&fn);
  call.owed = detail::take_owed();
  detail::run_in_lane(call);
  if (call.error) std::rethrow_exception(call.error);
}

}  // namespace tarvello::pybind
