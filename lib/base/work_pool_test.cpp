#include "lib/base/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <thread>

namespace ow {
namespace {

using namespace std::chrono_literals;

bool SoonTrue(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Tasks run side by side up to the bound of threads, the rest wait in a bounded queue; a task
// that never ends holds its own thread only, and idle threads end.
TEST(WorkPool, BoundedThreadsQueueAndIdleEnd) {
  WorkPool pool(3, 4, 100ms);
  std::latch release(1);
  std::atomic<int> started{0}, done{0};
  auto blocking = [&] {
    ++started;
    release.wait();
    ++done;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.Submit(blocking));
  ASSERT_TRUE(SoonTrue([&] { return started == 3; }));
  EXPECT_EQ(pool.Threads(), 3u);
  // The threads are taken: the next ones wait, up to the queue's bound.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit([&] { ++done; }));
  EXPECT_FALSE(pool.Submit([&] { ++done; }));
  EXPECT_EQ(pool.Pending(), 7u);
  release.count_down();
  ASSERT_TRUE(SoonTrue([&] { return done == 7; }));
  ASSERT_TRUE(SoonTrue([&] { return pool.Threads() == 0; }));
  // A task after the idle end starts a thread again.
  ASSERT_TRUE(pool.Submit([&] { ++done; }));
  ASSERT_TRUE(SoonTrue([&] { return done == 8; }));
}

// Of the threads without work, only the kept one waits for more: the others end at once, and
// the kept one takes the next task without a new thread, until its idle time is up.
TEST(WorkPool, OnlyTheKeptThreadWaitsForMoreWork) {
  WorkPool pool(4, 4, 300ms, 1);
  std::latch release(1);
  std::atomic<int> started{0}, done{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      ++started;
      release.wait();
      ++done;
    }));
  }
  ASSERT_TRUE(SoonTrue([&] { return started == 4; }));
  EXPECT_EQ(pool.Threads(), 4u);
  release.count_down();
  ASSERT_TRUE(SoonTrue([&] { return done == 4 && pool.Threads() == 1; }, 200ms));
  ASSERT_TRUE(pool.Submit([&] { ++done; }));
  ASSERT_TRUE(SoonTrue([&] { return done == 5; }, 200ms));
  EXPECT_EQ(pool.Threads(), 1u);
  ASSERT_TRUE(SoonTrue([&] { return pool.Threads() == 0; }, 2s));
}

// One task running (it adds 1 after 300 ms) and one queued behind it (it would add 10).
void RunOneQueueOne(WorkPool& pool, std::atomic<int>& ran) {
  std::latch running(1);
  ASSERT_TRUE(pool.Submit([&] {
    running.count_down();
    std::this_thread::sleep_for(300ms);
    ++ran;
  }));
  running.wait();
  ASSERT_TRUE(pool.Submit([&] { ran += 10; }));
}

TEST(WorkPool, EndWaitsForRunningTasksAndDropsQueuedOnes) {
  std::atomic<int> ran{0};
  {
    WorkPool pool(1, 8);
    ASSERT_NO_FATAL_FAILURE(RunOneQueueOne(pool, ran));
  }
  EXPECT_EQ(ran, 1);
}

// Ended before it goes, as an owner does whose tasks use what goes first.
TEST(WorkPool, AnEndedPoolHasNoTaskRunningAndRefusesMore) {
  std::atomic<int> ran{0};
  WorkPool pool(1, 8);
  ASSERT_NO_FATAL_FAILURE(RunOneQueueOne(pool, ran));
  pool.End();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_FALSE(pool.Submit([&] { ran += 100; }));
  EXPECT_EQ(pool.Pending(), 0u);
}

}  // namespace
}  // namespace ow
