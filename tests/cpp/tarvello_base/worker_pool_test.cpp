/*
 * Exercises work run off the calling thread in two ways: through a WorkerPool that a test builds
 * with a thread count and stops, and through the static BlockingPool, where a job may name a lane.
 * Jobs report back by counters under a mutex and condition variable or by atomics, and the test
 * waits on those with a time limit, so a job that never runs shows as a failure and not as a hang.
 */
#include "engine/core/base/worker_pool.h"
#include "sdk/core/sanitizers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <asio/post.hpp>

namespace worker_pool_test {

using namespace tarvello;

TEST(WorkerPool, RunsWorkOnItsThreadsAndStopsIdempotently) {
  WorkerPool pool(3);
  EXPECT_EQ(pool.size(), 3u);
  std::mutex m;
  std::condition_variable cv;
  std::set<std::thread::id> threads;
  int done = 0;
  for (int i = 0; i < 30; ++i)
    asio::post(pool.executor(), [&] {
      std::lock_guard<std::mutex> lock(m);
      threads.insert(std::this_thread::get_id());
      ++done;
      cv.notify_all();
    });
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done == 30; }));
  }
  // Posting to the executor queues the job, so the posting thread runs none itself. The next check
  // is an upper bound because one thread may take many of the 30 jobs.
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_LE(threads.size(), 3u);
  pool.stop();
  pool.stop();
  EXPECT_TRUE(pool.stopped());
}

TEST(WorkerPool, AfterStopRunsOnceWhenEveryThreadHasEnded) {
  // Static, so the hook lambdas reach them without a capture. The -1 tells an after-stop hook that
  // never ran from one that ran before any thread had stopped.
  static std::atomic<int> stopped{0}, after{0}, stopped_before_after{-1};
  set_engine_thread_hooks({nullptr, [] { ++stopped; },
                           [] {
                             stopped_before_after = stopped.load();
                             ++after;
                           }});
  {
    WorkerPool pool(16);
    pool.stop();
    pool.stop();
  }
  // Clears the hooks, so pools made by later tests in this process do not count into these
  // statics.
  set_engine_thread_hooks({});
  EXPECT_EQ(stopped.load(), 16);
  EXPECT_EQ(after.load(), 1);
  EXPECT_EQ(stopped_before_after.load(), 16);
}

TEST(BlockingPool, JobsBelowTheBoundRunAtOnce) {
  // Two jobs that each wait for the other: they finish only when both run at once.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0, finished = 0;
  for (int i = 0; i < 2; ++i)
    BlockingPool::submit([&] {
      std::unique_lock<std::mutex> lock(m);
      ++arrived;
      cv.notify_all();
      // Waiting releases m, which lets the other job in to raise arrived to 2. Run one after the
      // other, the first job would time out with arrived at 1 and not count itself, so finished
      // would stop at 1.
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 2; });
      if (arrived == 2) ++finished;
      cv.notify_all();
    });
  std::unique_lock<std::mutex> lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return finished == 2; }));
}

namespace {

// Submits a job to `lane` and waits up to `within` for it to run.
bool runs_within(BlockingLane lane, std::chrono::seconds within) {
  // Shared with the job, which may still run after the deadline has passed and this function has
  // returned.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  BlockingPool::submit([ran] { ran->store(true); }, nullptr, lane);
  auto until = std::chrono::steady_clock::now() + within;
  while (!ran->load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return ran->load();
}

}  // namespace

TEST(BlockingPool, CallsRunWhileEveryThreadOfTheRunsLaneIsBusy) {
  std::mutex m;
  std::condition_variable cv;
  int busy = 0;
  int finished = 0;
  bool release = false;
  constexpr int kRuns = 70;  // more than the runs lane has threads
  for (int i = 0; i < kRuns; ++i)
    BlockingPool::submit([&] {
      std::unique_lock<std::mutex> lock(m);
      ++busy;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
      --busy;
      ++finished;
      cv.notify_all();
    });
  {
    std::unique_lock<std::mutex> lock(m);
    // Waits for 64 and not for all 70: the jobs beyond the lane's threads cannot start until a
    // running one ends, and none ends before release is set.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return busy >= 64; }));
  }
  EXPECT_TRUE(runs_within(BlockingLane::Calls, std::chrono::seconds(10)));
  std::unique_lock<std::mutex> lock(m);
  // Set under the lock, so no job can miss it between testing the condition and going to sleep.
  // Jobs still queued find it true on their first test and do not wait.
  release = true;
  cv.notify_all();
  // Every job, the queued ones too, ends before the state they share goes.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished == kRuns; }));
}

TEST(BlockingPool, AForkedChildStartsWithLanesOfItsOwn) {
#if defined(OVRA_TSAN)
  GTEST_SKIP() << "ThreadSanitizer ends a child of a multi-threaded fork that starts a thread";
#endif
  // Each lane has an idle thread now, which the child does not have.
  for (auto lane : {BlockingLane::Runs, BlockingLane::Calls}) ASSERT_TRUE(runs_within(lane, std::chrono::seconds(10)));
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child has only the thread that called fork. It answers through its exit status, 0 when
    // both lanes ran a job, since a failed expectation recorded in its memory would not reach the
    // parent.
    bool both = runs_within(BlockingLane::Runs, std::chrono::seconds(10)) &&
                runs_within(BlockingLane::Calls, std::chrono::seconds(10));
    ::_exit(both ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so WIFEXITED is tested first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace worker_pool_test
