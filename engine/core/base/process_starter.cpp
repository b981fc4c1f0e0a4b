/*
 * Runs posted jobs one at a time on a single detached thread, made on first use. Both public
 * functions queue their job through the one Starter; run_on_process_starter then also waits for a
 * flag that its wrapped job sets.
 */
#include "engine/core/base/process_starter.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "sdk/core/fork.h"

namespace tarvello {
namespace {

class Starter {
 public:
  static Starter& instance() {
    static Starter* starter = nullptr;  // never destroyed, like its thread
    std::lock_guard<std::mutex> lock(making());
    // A forked child inherits the object but not its thread, so it makes a new Starter; the old
    // one is left alone, as its mutex may have been copied while locked.
    if (starter == nullptr || starter->made_in_.inherited()) starter = new Starter;
    return *starter;
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  Starter() {
    std::thread([this] { work(); }).detach();
  }

  void work() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // Unlocked while the job runs, so other threads, or the job itself, can post meanwhile.
      lock.unlock();
      job();
      lock.lock();
    }
  }

  // Taken around a fork: a child forked while another thread made the
  // starter would wait for it for ever.
  static std::mutex& making() {
    static std::mutex* lock = [] {
      auto* made = new std::mutex;  // never destroyed, like the starter
      ovra::fork::hold_across_fork(*made);
      return made;
    }();
    return *lock;
  }

  const ovra::fork::ProcessStamp made_in_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

void post_to_process_starter(std::function<void()> job) { Starter::instance().post(std::move(job)); }

// Must not be called from a job: the only thread would wait for itself.
void run_on_process_starter(const std::function<void()>& job) {
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
  };
  // Shared, because the starter thread may still be unlocking the mutex when the waiter returns.
  auto done = std::make_shared<Done>();
  post_to_process_starter([&job, done] {
    job();
    std::lock_guard<std::mutex> lock(done->mutex);
    done->finished = true;
    done->changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(done->mutex);
  done->changed.wait(lock, [&] { return done->finished; });
}

}  // namespace tarvello
