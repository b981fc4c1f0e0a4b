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
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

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

// Runs fn() with the GIL held, on this thread or on another one that holds the
// GIL; an exception fn throws is rethrown here. Call without the GIL.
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
