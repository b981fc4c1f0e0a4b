#pragma once
// Cooperative cancellation shared by runs, nodes, provider requests and tools.
//
// A cancel request sets the flag that code polls, runs the stop callbacks
// registered on the token (on the cancelling thread), makes the asynchronous
// operation bound to the token see an Asio cancellation on its own executor,
// and cancels every token linked to this one. It happens once per token.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>

namespace tarvello {

// Always owned through std::shared_ptr: a pending emission keeps its token
// alive through a strong reference.
class CancelToken : public std::enable_shared_from_this<CancelToken> {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // One atomic read, no lock: poll it at any rate.
  bool is_cancelled() const noexcept { return stop_source_.stop_requested(); }

  // Idempotent and callable from any thread. The stop callbacks run on the
  // calling thread before it returns; the Asio emission runs later, on the
  // bound executor, never inside this call.
  void cancel();

  // Register stop callbacks with std::stop_callback on this token.
  std::stop_token stop_token() const noexcept {
    reached_.store(true, std::memory_order_relaxed);
    return stop_source_.get_token();
  }

  // Binds the asynchronous operation running on executor: the returned slot is
  // the one it listens on. Rebinding or unbinding turns emissions posted for
  // the old binding into no-operations; both wait for a running emission. A
  // token that is already cancelled posts an emission for the new binding.
  asio::cancellation_slot bind(asio::any_io_executor executor);
  void unbind();
  std::uint64_t binding_generation() const;

  // Cancelling this token cancels other too. Links are weak, so linked tokens
  // do not keep each other alive; cycles are allowed. Linking a cancelled token
  // cancels other at once.
  void link(const std::shared_ptr<CancelToken>& other);

  // Work that must not happen once whoever cancels has gone on (a run's
  // saves: its caller, told the run ended, may go on with the thread at once).
  // Runs fn unless the token is cancelled, and says whether it ran. Reentrant.
  template <class Fn>
  bool run_unless_cancelled(Fn&& fn) {
    std::lock_guard<std::recursive_mutex> lock(settle_mutex_);
    if (is_cancelled()) return false;
    fn();
    return true;
  }
  // Call after cancel(): returns once no run_unless_cancelled of this token,
  // or of a token it links to, is under way (none starts afterwards). The
  // work is not timed: whoever cancels has it stopped first where it can be
  // (a store's write under way is cancelled and rolled back by a stop
  // callback of the token) and waits for its outcome, so that nothing of it
  // lands afterwards. A caller that holds a lock such work needs (an
  // interpreter's) gives it up first.
  void wait_settled();

  // Whether anything beyond its owners' shared pointers may still reach the
  // token or act on it: a stop token or an asynchronous binding given out, a
  // link to or from it, a cancel. A token nothing reached is as it was made,
  // so its last owner may use it again in place of a new one (a reader on
  // another thread that let go of it must be ordered first, by an acquire
  // fence after seeing itself the last owner).
  bool reached() const noexcept { return reached_.load(std::memory_order_relaxed); }

 private:
  static void emit_cancellation(const std::shared_ptr<CancelToken>& self, std::uint64_t generation);
  void post_emission_locked(std::shared_ptr<CancelToken> self);
  void wait_idle_locked(std::unique_lock<std::mutex>& lock);

  std::stop_source stop_source_;
  mutable std::atomic<bool> reached_{false};

  // Guards the four members below.
  mutable std::mutex signal_mutex_;
  std::condition_variable signal_idle_;  // notified each time an emission ends
  std::uint64_t binding_generation_ = 0;
  bool emitting_ = false;
  asio::any_io_executor executor_;
  asio::cancellation_signal signal_;

  // Never held together with signal_mutex_, nor while a stop callback runs.
  std::mutex links_mutex_;
  std::vector<std::weak_ptr<CancelToken>> links_;

  // Held by run_unless_cancelled's work; wait_settled passes through it.
  std::recursive_mutex settle_mutex_;
  void wait_settled(std::vector<const CancelToken*>& seen);
};

// Whether token is cancelled; an empty token never is.
inline bool is_cancelled(const std::shared_ptr<CancelToken>& token) noexcept { return token && token->is_cancelled(); }

// The run's cancel token fired.
class CancelledException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The one text of a cancelled run, whoever notices it: "tarvello: run
// cancelled", an em dash, then where (for example "before the next step").
inline CancelledException run_cancelled(std::string_view where) {
  return CancelledException(std::string("tarvello: run cancelled \u2014 ").append(where));
}

}  // namespace tarvello
