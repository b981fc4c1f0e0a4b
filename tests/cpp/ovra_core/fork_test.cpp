#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/core/fork.h"

namespace fork_test {

namespace {

// Runs check in a forked child; the child's exit status (0: all held).
int in_child(int (*check)()) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(check());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

std::mutex* held_lock = new std::mutex;  // never destroyed, as a registered lock must be
ovra::fork::ProcessStamp* made_in_parent = new ovra::fork::ProcessStamp;
std::vector<std::string>* handler_log = new std::vector<std::string>;

TEST(ForkRegistry, AChildFindsItsLocksFreeItsHandlersRunAndWhatItInheritedMarked) {
  ovra::fork::hold_across_fork(*held_lock);
  ovra::fork::on_fork([] { handler_log->push_back("prepare a"); }, [] { handler_log->push_back("parent a"); },
                      [] { handler_log->push_back("child a"); });
  ovra::fork::on_fork([] { handler_log->push_back("prepare b"); }, nullptr, [] { handler_log->push_back("child b"); });
  // Another thread takes the lock again and again: a fork never lands while
  // it holds it, so the child always finds it free.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) {
      std::lock_guard<std::mutex> lock(*held_lock);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  const auto parent_generation = ovra::fork::generation();
  for (int i = 0; i < 20; ++i) {
    handler_log->clear();
    EXPECT_EQ(in_child([] {
                if (!held_lock->try_lock()) return 1;
                held_lock->unlock();
                if (!made_in_parent->inherited()) return 2;
                ovra::fork::ProcessStamp own;
                if (own.inherited()) return 3;
                made_in_parent->renew();
                if (made_in_parent->inherited()) return 4;
                // Newest first before the fork, oldest first after it.
                const std::vector<std::string> expected{"prepare b", "prepare a", "child a", "child b"};
                return *handler_log == expected ? 0 : 5;
              }),
              0);
    EXPECT_EQ(*handler_log, (std::vector<std::string>{"prepare b", "prepare a", "parent a"}));
  }
  stop.store(true);
  busy.join();
  EXPECT_EQ(ovra::fork::generation(), parent_generation);
  EXPECT_FALSE(made_in_parent->inherited());
}

ovra::fork::Owner* owned_by_parent = new ovra::fork::Owner("client", "Client");
ovra::fork::PerProcess<std::vector<int>>* per_process = new ovra::fork::PerProcess<std::vector<int>>(
    [](std::vector<int>* parents) { return std::make_unique<std::vector<int>>(parents ? parents->size() : 0, 7); },
    std::make_unique<std::vector<int>>(3, 1));
ovra::fork::Mutex* brief_lock = new ovra::fork::Mutex("store");
ovra::fork::Mutex* long_lock = new ovra::fork::Mutex("slow store");

TEST(ForkRegistry, AnOwnedObjectRefusesAChildWhichGetsItsOwnOfAPerProcessOne) {
  owned_by_parent->check();
  EXPECT_EQ(per_process->get(), std::vector<int>(3, 1));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(in_child([] {
                try {
                  owned_by_parent->check();
                  return 1;
                } catch (const ovra::fork::Inherited& e) {
                  if (std::string(e.what()) !=
                      "this client belongs to the process that made it; a forked child cannot use it: make a new "
                      "Client in the child")
                    return 2;
                }
                // The child's own, made from the parent's as the fork left it.
                return per_process->get() == std::vector<int>(3, 7) ? 0 : 3;
              }),
              0);
  }
  EXPECT_FALSE(owned_by_parent->inherited());
  EXPECT_EQ(per_process->get(), std::vector<int>(3, 1));
}

TEST(ForkRegistry, AForkTakesEveryBriefLockAndTearsOneItCannotGet) {
  // One thread takes the brief lock again and again: the child always finds
  // it free. Another holds the slow one past the fork's wait: the child
  // finds it torn, and is refused rather than left waiting.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    while (!stop.load()) {
      std::lock_guard lock(*brief_lock);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::atomic<bool> holding{false};
  std::thread slow([&] {
    std::lock_guard lock(*long_lock);
    holding.store(true);
    while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(in_child([] {
                if (!brief_lock->try_lock()) return 1;
                brief_lock->unlock();
                if (!long_lock->torn()) return 2;
                try {
                  std::lock_guard lock(*long_lock);
                  return 3;
                } catch (const ovra::fork::Inherited&) {
                  return 0;
                }
              }),
              0);
  }
  stop.store(true);
  busy.join();
  slow.join();
  EXPECT_FALSE(long_lock->torn());
  std::lock_guard lock(*long_lock);
}

}  // namespace

}  // namespace fork_test
