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
#include <type_traits>
#include <utility>

namespace tarvello::pybind {

namespace detail {
struct LaneCall {
  void (*invoke)(void*) = nullptr;
  void* target = nullptr;
  std::exception_ptr error;
  std::atomic<int> state{0};  // queued, running, done; changed under the lane's mutex
};
void run_in_lane(LaneCall& call);
}  // namespace detail

// Runs fn() with the GIL held, on this thread or on another one that holds the
// GIL; an exception fn throws is rethrown here. Call without the GIL.
template <class Fn>
void call_with_gil(Fn&& fn) {
  detail::LaneCall call;
  call.invoke = [](void* target) { (*static_cast<std::remove_reference_t<Fn>*>(target))(); };
  call.target = static_cast<void*>(&fn);
  detail::run_in_lane(call);
  if (call.error) std::rethrow_exception(call.error);
}

}  // namespace tarvello::pybind
