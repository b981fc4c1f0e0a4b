#pragma once
// The one registry of what a process forked from this one resets (os.fork,
// multiprocessing's fork start method). A forked child has only the thread
// that forked: the threads of the parent's pools, readers and starters, the
// connections it keeps alive, the sessions it opened and the servers it
// started are the parent's, and a lock one of its other threads held stays
// held for good. The one rule: an object that owns a connection, session,
// server, thread or lock belongs to the process that made it. Every
// component that keeps such state says so here, by one of these means:
// - a process-wide lock a child must never find held is taken around every
//   fork (hold_across_fork), or a component registers what runs around it
//   (on_fork: its child handler starts a fresh pool, forgets a thread id);
// - a lock that guards memory only, held for moments, is a fork::Mutex: held
//   across every fork while it lives, so a child finds it free and what it
//   guards whole;
// - an object a child may go on using (an engine, its stores, a provider)
//   keeps what it owns in a PerProcess: the child's first use makes its own
//   (connections, locks, threads), and the parent's copy is left as it is;
// - any other object (a protocol client, a program host) is stamped by an
//   Owner where it is made: in a child every use refuses at once, saying to
//   make a new one there, and its teardown releases nothing (no request, no
//   signal, no join, no lock): what it holds of the parent's is abandoned as
//   inert memory.
// cmake/fork_owners.txt lists every file that owns such things and how, and
// the build (cmake/rules/fork.py) holds the sources to it; pthread_atfork is
// called in fork.cpp alone, a unit of its own, the one object the build lets
// reference it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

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

// Leaves something of the parent's, in a forked child, as inert memory: it
// is never destroyed there (no close, join, unlock or request).
template <class T>
void abandon(T&& what) noexcept {
  try {
    new std::decay_t<T>(std::forward<T>(what));
  } catch (...) {
    // No memory for the holder: `what` stays where it is, undestroyed only
    // if its owner abandons itself too; a fork without memory is rare.
  }
}

// What a forked child's use of an object it inherited is refused with.
class Inherited : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of that refusal: "this <what> belongs to the process that made
// it; a forked child cannot use it: make a new <make> in the child".
std::string inherited_refusal(std::string_view what, std::string_view make);

// Stamps an object that belongs to the process that made it (see the rule
// above). `what` names it in the refusal, `make` what to make in its place.
class Owner {
 public:
  Owner(const char* what, const char* make) noexcept : what_(what), make_(make) {}
  bool inherited() const noexcept { return made_.inherited(); }
  // Throws Inherited in a forked child.
  void check() const {
    if (inherited()) throw Inherited(refusal());
  }
  std::string refusal() const { return inherited_refusal(what_, make_); }

 private:
  const char* what_;
  const char* make_;
  ProcessStamp made_;
};

// A lock that is held for moments (a store's, guarding memory or a
// connection's statement), never while its holder waits for the
// interpreter's lock or takes one of these locks again. Every fork takes all
// of them first (their holders may take the process-wide locks of on_fork,
// never the other way round), so a child finds each free and what it guards
// whole. A fork waits for them kForkWait in all (and a moment for each past
// it): one still held then (its holder waits on something slow, a locked
// database file) is left to its holder, and in the child it is torn: locking
// it there throws
// Inherited, naming `what`, rather than wait for a thread that is not there.
// Never made or destroyed while holding one. Lockable like std::mutex.
class Mutex {
 public:
  explicit Mutex(const char* what);
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() {
    if (torn_) refuse_torn();
    // A fork that waits for these locks goes first: a thread that takes one
    // again and again would keep it from the fork.
    if (fork_waits_.load(std::memory_order_relaxed)) let_fork_go_first();
    mutex_.lock();
  }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return !torn_ && mutex_.try_lock(); }
  // True in a forked child when a thread of the parent held it at the fork.
  bool torn() const noexcept { return torn_; }

 private:
  friend struct MutexList;
  [[noreturn]] void refuse_torn() const;
  static void let_fork_go_first() noexcept;
  static std::atomic<bool> fork_waits_;
  const char* what_;
  std::timed_mutex mutex_;
  bool torn_ = false;
  bool taken_for_fork_ = false;  // by the fork under way
  Mutex* previous_ = nullptr;    // the list of live ones, guarded by its lock
  Mutex* next_ = nullptr;
};

// How long a fork waits for the Mutex locks in all.
inline constexpr std::chrono::milliseconds kForkWait{250};

// A T of each process's own, for an object a forked child may go on using:
// the child's first get() makes its own with `make`, which is given the
// parent's (as it was at the fork, never to be destroyed) to take what it can
// use from; the parent's copy is left as it is. Thread-safe.
template <class T>
class PerProcess {
 public:
  using Make = std::function<std::unique_ptr<T>(T* parents)>;

  explicit PerProcess(
      Make make = [](T*) { return std::make_unique<T>(); }, std::unique_ptr<T> first = nullptr)
      : make_(std::move(make)), held_(first ? new Held(std::move(first)) : nullptr) {}
  ~PerProcess() {
    Held* held = held_.load();
    if (held && !held->made_in.inherited()) delete held;
  }
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  // This process's T, made now when it has none yet. Whatever make throws
  // leaves nothing changed.
  T& get() {
    Held* held = held_.load(std::memory_order_acquire);
    if (held && !held->made_in.inherited()) return *held->value;
    auto fresh = std::make_unique<Held>(make_(held ? held->value.get() : nullptr));
    if (held_.compare_exchange_strong(held, fresh.get(), std::memory_order_acq_rel)) {
      // The one before (the parent's) is never destroyed here.
      return *fresh.release()->value;
    }
    return *held->value;  // another thread of this process made one first
  }

 private:
  struct Held {
    explicit Held(std::unique_ptr<T> v) : value(std::move(v)) {}
    std::unique_ptr<T> value;
    ProcessStamp made_in;
  };
  Make make_;
  std::atomic<Held*> held_;
};

}  // namespace ovra::fork
