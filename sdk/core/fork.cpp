#include "sdk/core/fork.h"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace ovra::fork {

// The live fork::Mutex locks. Never destroyed; its own lock is held across
// every fork with them.
struct MutexList {
  std::mutex mutex;
  Mutex* first = nullptr;

  static MutexList& instance() {
    static MutexList* list = new MutexList;
    return *list;
  }

  void add(Mutex* m) {
    std::lock_guard<std::mutex> lock(mutex);
    m->next_ = first;
    if (first) first->previous_ = m;
    first = m;
  }

  void remove(Mutex* m) {
    std::lock_guard<std::mutex> lock(mutex);
    if (m->previous_)
      m->previous_->next_ = m->next_;
    else
      first = m->next_;
    if (m->next_) m->next_->previous_ = m->previous_;
  }

  // Each is taken if it comes free by the deadline (past it, each still gets
  // a moment, so one slow holder leaves the others whole); one that does not
  // is its holder's, and torn in the child.
  void lock_all() {
    mutex.lock();
    Mutex::fork_waits_.store(true);
    const auto until = std::chrono::steady_clock::now() + kForkWait;
    for (Mutex* m = first; m; m = m->next_) {
      const auto moment = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      m->taken_for_fork_ = m->mutex_.try_lock_until(std::max(until, moment));
    }
  }

  void unlock_all(bool in_child) {
    for (Mutex* m = first; m; m = m->next_) {
      if (m->taken_for_fork_)
        m->mutex_.unlock();
      else if (in_child)
        m->torn_ = true;
      m->taken_for_fork_ = false;
    }
    Mutex::fork_waits_.store(false);
    mutex.unlock();
  }
};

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
      MutexList::instance();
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
    // The locks of memory first: their holders may take the process-wide
    // locks below, never the other way round.
    MutexList::instance().lock_all();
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
    MutexList::instance().unlock_all(in_child);
  }
};

thread_local std::vector<std::shared_ptr<const Handlers>> Registry::forking;

// In place from the start: a stamp made before any component registers must
// still see a fork.
[[maybe_unused]] const bool installed = (Registry::instance(), true);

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

std::string inherited_refusal(std::string_view what, std::string_view make) {
  std::string text = "this ";
  text.append(what).append(" belongs to the process that made it; a forked child cannot use it: make a new ");
  text.append(make).append(" in the child");
  return text;
}

Mutex::Mutex(const char* what) : what_(what) {
  Registry::instance();  // the fork handlers are in place before the first one is live
  MutexList::instance().add(this);
}

Mutex::~Mutex() { MutexList::instance().remove(this); }

std::atomic<bool> Mutex::fork_waits_{false};

void Mutex::let_fork_go_first() noexcept {
  const auto until = std::chrono::steady_clock::now() + kForkWait + std::chrono::milliseconds(100);
  while (fork_waits_.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

void Mutex::refuse_torn() const {
  throw Inherited(std::string("another thread was using this ") + what_ +
                  " when the process was forked, and that thread is not in the forked child: the child cannot use "
                  "it (what it holds may be half changed); make a new one in the child");
}

}  // namespace ovra::fork
