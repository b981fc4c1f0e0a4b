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

}  // namespace

}  // namespace fork_test
