#include "internal/pkg/sshserver/limiter.h"

#include <gtest/gtest.h>

#include <thread>

namespace ow::sshserver {
namespace {

using namespace std::chrono_literals;
using Clock = Limiter::Clock;

// Thirty a minute with a burst of thirty, as the administration channel has it.
Limiter Channel() { return Limiter(30.0 / 60.0, 30); }

TEST(Limiter, BurstThenOneTokenEveryTwoSeconds) {
  Limiter l = Channel();
  const auto t0 = Clock::time_point{} + 1h;
  for (int i = 0; i < 30; ++i) EXPECT_EQ(l.Reserve(t0), Clock::duration::zero()) << i;
  // Later callers wait for tokens not yet made, each two seconds after the one before.
  EXPECT_EQ(l.Reserve(t0), 2s);
  EXPECT_EQ(l.Reserve(t0), 4s);
  EXPECT_EQ(l.Reserve(t0 + 1s), 5s);
  // Time refills what was taken ahead: 19 s more make 9.5 tokens, of which 2.5 were owed.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(l.Reserve(t0 + 20s), 0s) << i;
  EXPECT_EQ(l.Reserve(t0 + 20s), 2s);
}

TEST(Limiter, RefillsUpToTheBurstOnly) {
  Limiter l = Channel();
  const auto t0 = Clock::time_point{} + 1h;
  for (int i = 0; i < 30; ++i) l.Reserve(t0);
  // Ten minutes idle make 300 tokens' worth of time, but the bucket holds 30.
  const auto t1 = t0 + 10min;
  for (int i = 0; i < 30; ++i) EXPECT_EQ(l.Reserve(t1), Clock::duration::zero()) << i;
  EXPECT_EQ(l.Reserve(t1), 2s);
}

TEST(Limiter, WaitDelaysAndAStopEndsIt) {
  Limiter l(10.0, 1);  // one token every 100 ms
  EXPECT_TRUE(l.Wait(std::stop_token{}));
  const auto start = Clock::now();
  EXPECT_TRUE(l.Wait(std::stop_token{}));
  EXPECT_GE(Clock::now() - start, 80ms);
  // A long wait that is stopped returns false at once.
  for (int i = 0; i < 50; ++i) l.Reserve(Clock::now());
  std::stop_source stop;
  // Before or during the wait: either way it ends at once.
  std::jthread stopper([&] { stop.request_stop(); });
  const auto before = Clock::now();
  EXPECT_FALSE(l.Wait(stop.get_token()));
  EXPECT_LT(Clock::now() - before, 2s);
}

TEST(Limiter, IsSafeForConcurrentUse) {
  Limiter l = Channel();
  const auto t0 = Clock::time_point{} + 1h;
  std::atomic<int> immediate = 0;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (l.Reserve(t0) == Clock::duration::zero()) ++immediate;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(immediate, 30);
  EXPECT_EQ(l.Reserve(t0), 2s * 51);
}

}  // namespace
}  // namespace ow::sshserver
