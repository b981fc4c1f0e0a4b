#pragma once
// Engine objects lent to Python for the length of one call.
//
// A node's run(input), a routing condition or a reducer receives views of
// objects the engine owns only for that call (the graph state, the run
// context, the stream sink). Python may keep such a view past the call; it
// must then fail cleanly instead of reading freed memory. A CallScope marks
// the call: every Borrowed handle it lends checks the scope's lease on each
// use and raises RuntimeError once the scope has ended.
#include <memory>
#include <stdexcept>
#include <string>

namespace tarvello::pybind {

namespace detail {
struct CallLease {
  bool open = true;  // read and written under the GIL only
};
}  // namespace detail

template <class T>
class Borrowed {
 public:
  Borrowed(std::shared_ptr<const detail::CallLease> lease, T* target, const char* what)
      : lease_(std::move(lease)), target_(target), what_(what) {}

  // The lent object; throws std::runtime_error once its call has returned.
  T& get() const {
    if (!lease_->open)
      throw std::runtime_error(std::string(what_) +
                               " is only valid during the call that received it; it was used after "
                               "that call returned (copy what you need while the call runs)");
    return *target_;
  }
  bool valid() const noexcept { return lease_->open; }
  // Another object lent under the same call.
  template <class U>
  Borrowed<U> sibling(U* target, const char* what) const {
    return Borrowed<U>(lease_, target, what);
  }

 private:
  std::shared_ptr<const detail::CallLease> lease_;
  T* target_;
  const char* what_;  // a string literal naming the view for its error text
};

// Lives on the stack of the C++ frame that calls into Python; ends every
// handle it lent when it goes out of scope. Create and destroy it with the
// GIL held.
class CallScope {
 public:
  CallScope() : lease_(std::make_shared<detail::CallLease>()) {}
  ~CallScope() { lease_->open = false; }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  template <class T>
  Borrowed<T> lend(T& target, const char* what) const {
    return Borrowed<T>(lease_, &target, what);
  }

 private:
  std::shared_ptr<detail::CallLease> lease_;
};

}  // namespace tarvello::pybind
