#include "engine/core/base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <asio/post.hpp>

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
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_LE(threads.size(), 3u);
  pool.stop();
  pool.stop();
  EXPECT_TRUE(pool.stopped());
}

TEST(WorkerPool, AfterStopRunsOnceWhenEveryThreadHasEnded) {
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
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return arrived == 2; });
      if (arrived == 2) ++finished;
      cv.notify_all();
    });
  std::unique_lock<std::mutex> lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return finished == 2; }));
}
