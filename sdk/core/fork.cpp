#include "sdk/core/fork.h"

#include <pthread.h>

#include <memory>
#include <vector>

namespace ovra::fork {
namespace {

struct Handlers {
  std::function<void()> prepare;
  std::function<void()> parent;
  std::function<void()> child;
};

std::atomic<std::uint64_t> current{0};

// Never destroyed: a fork may come while the process exits. The mutex guards
// the list only for a moment (a copy, an append) and is never held while a
// handler runs: a thread that registers while holding a lock some `prepare`
// takes gets through before that `prepare` waits for its lock.
struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<const Handlers>> handlers;

  static Registry& instance() {
    static Registry* made = [] {
      auto* r = new Registry;
      pthread_atfork(
          &prepare, [] { after(false); }, [] { after(true); });
      return r;
    }();
    return *made;
  }

  // The handlers of the fork under way on this thread (also the child's
  // only thread, which inherits the value), as they were at its start.
  static thread_local std::vector<std::shared_ptr<const Handlers>> forking;

  static void prepare() {
    auto& r = instance();
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      forking = r.handlers;
    }
    for (auto it = forking.rbegin(); it != forking.rend(); ++it)
      if ((*it)->prepare) (*it)->prepare();
    // Last, and held across the fork: a child never finds it held.
    r.mutex.lock();
  }

  static void after(bool in_child) {
    auto& r = instance();
    r.mutex.unlock();
    if (in_child) current.fetch_add(1);
    for (auto& h : forking) {
      auto& fn = in_child ? h->child : h->parent;
      if (fn) fn();
    }
    forking.clear();
  }
};

thread_local std::vector<std::shared_ptr<const Handlers>> Registry::forking;

}  // namespace

void on_fork(std::function<void()> prepare, std::function<void()> parent, std::function<void()> child) {
  auto handlers = std::make_shared<const Handlers>(Handlers{std::move(prepare), std::move(parent), std::move(child)});
  auto& r = Registry::instance();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.handlers.push_back(std::move(handlers));
}

void hold_across_fork(std::mutex& lock) {
  on_fork([&lock] { lock.lock(); }, [&lock] { lock.unlock(); }, [&lock] { lock.unlock(); });
}

std::uint64_t generation() noexcept { return current.load(std::memory_order_relaxed); }

}  // namespace ovra::fork
