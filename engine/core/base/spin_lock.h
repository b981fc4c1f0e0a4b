#pragma once
// A lock for a few instructions' work (a list's links, a pointer's copy),
// where a mutex's calls cost more than the work itself: a thread that finds
// it held spins a while, then yields. Lockable like std::mutex.
#include <atomic>
#include <thread>

namespace tarvello {

class SpinLock {
 public:
  void lock() noexcept {
    while (held_.exchange(true, std::memory_order_acquire))
      for (int tries = 0; held_.load(std::memory_order_relaxed); ++tries)
        if (tries >= 64) std::this_thread::yield();
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace tarvello
