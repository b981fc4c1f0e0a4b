#include "engine/core/base/cancel_token.h"

#include <utility>

#include <asio/post.hpp>

namespace tarvello {

void CancelToken::cancel() {
  reached_.store(true, std::memory_order_relaxed);
  // Also what ends link cycles: a token reached twice is already stopped.
  if (stop_source_.stop_requested()) return;
  if (!stop_source_.stop_possible()) return;
  // Only the thread whose request wins does the rest; the stop callbacks run
  // inside request_stop, on this thread.
  if (!stop_source_.request_stop()) return;

  {
    std::lock_guard<std::mutex> lock(signal_mutex_);
    // The emission holds the token strongly: it may run after every other
    // owner has let go.
    if (executor_) post_emission_locked(weak_from_this().lock());
  }

  std::vector<std::shared_ptr<CancelToken>> linked;
  {
    std::lock_guard<std::mutex> lock(links_mutex_);
    for (const auto& weak : links_) {
      auto token = weak.lock();  // an expired link is skipped
      if (token && token.get() != this) linked.push_back(std::move(token));
    }
  }
  for (const auto& token : linked) token->cancel();
}

void CancelToken::wait_settled() {
  std::vector<const CancelToken*> seen;
  wait_settled(seen);
}

void CancelToken::wait_settled(std::vector<const CancelToken*>& seen) {
  // Links may form cycles: each token is passed once.
  for (const CancelToken* t : seen)
    if (t == this) return;
  seen.push_back(this);
  settle_mutex_.lock();
  settle_mutex_.unlock();
  std::vector<std::shared_ptr<CancelToken>> linked;
  {
    std::lock_guard<std::mutex> lock(links_mutex_);
    for (const auto& weak : links_)
      if (auto token = weak.lock()) linked.push_back(std::move(token));
  }
  for (const auto& token : linked) token->wait_settled(seen);
}

void CancelToken::post_emission_locked(std::shared_ptr<CancelToken> self) {
  // A token not owned by a shared pointer cannot be kept alive for a later
  // emission, so it gets none.
  if (!self) return;
  const std::uint64_t generation = binding_generation_;
  asio::post(executor_, [self = std::move(self), generation] { emit_cancellation(self, generation); });
}

void CancelToken::emit_cancellation(const std::shared_ptr<CancelToken>& self, std::uint64_t generation) {
  std::unique_lock<std::mutex> lock(self->signal_mutex_);
  for (;;) {
    // The binding this emission was meant for is gone.
    if (!self->executor_ || self->binding_generation_ != generation) return;
    if (!self->emitting_) break;
    self->signal_idle_.wait(lock);
  }
  self->emitting_ = true;
  lock.unlock();
  self->signal_.emit(asio::cancellation_type::all);
  lock.lock();
  self->emitting_ = false;
  lock.unlock();
  self->signal_idle_.notify_all();
}

void CancelToken::wait_idle_locked(std::unique_lock<std::mutex>& lock) {
  signal_idle_.wait(lock, [this] { return !emitting_; });
}

asio::cancellation_slot CancelToken::bind(asio::any_io_executor executor) {
  reached_.store(true, std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(signal_mutex_);
  wait_idle_locked(lock);
  signal_.slot().clear();
  executor_ = std::move(executor);
  ++binding_generation_;
  if (executor_ && stop_source_.stop_requested()) post_emission_locked(weak_from_this().lock());
  return signal_.slot();
}

void CancelToken::unbind() {
  std::unique_lock<std::mutex> lock(signal_mutex_);
  wait_idle_locked(lock);
  signal_.slot().clear();
  executor_ = asio::any_io_executor();
  ++binding_generation_;
}

std::uint64_t CancelToken::binding_generation() const {
  std::lock_guard<std::mutex> lock(signal_mutex_);
  return binding_generation_;
}

void CancelToken::link(const std::shared_ptr<CancelToken>& other) {
  if (!other) return;
  reached_.store(true, std::memory_order_relaxed);
  other->reached_.store(true, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(links_mutex_);
    // A caller's token may be linked to a run's own token on every run: the
    // links of runs that have ended go, so the list does not grow with them.
    std::erase_if(links_, [](const std::weak_ptr<CancelToken>& link) { return link.expired(); });
    links_.push_back(other);
  }
  if (is_cancelled()) other->cancel();
}

}  // namespace tarvello
