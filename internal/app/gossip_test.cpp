#include "internal/app/gossip.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ow::app {
namespace {

using std::chrono::duration;

TEST(JoinBackOff, GrowsByHalfUpToAMinuteWithinHalfToOneAndAHalfOfTheBase) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    JoinBackOff backoff(seed);
    double base = 0.5;
    // Each wait against its base: the spread must be used, not only stayed within.
    double lowest = 1.5, highest = 0.5;
    double at_cap = 0;
    for (int i = 0; i < 40; ++i) {
      const double wait = duration<double>(backoff.NextBackOff()).count();
      EXPECT_GE(wait, base * 0.5) << i;
      EXPECT_LE(wait, base * 1.5) << i;
      lowest = std::min(lowest, wait / base);
      highest = std::max(highest, wait / base);
      if (i >= 30) at_cap = std::max(at_cap, wait);
      base = std::min(base * 1.5, 60.0);
    }
    EXPECT_LT(lowest, 0.75) << seed;
    EXPECT_GT(highest, 1.25) << seed;
    // Long after the cap some wait is above a minute: the base stopped at 60 s, not below.
    EXPECT_GT(at_cap, 60.0) << seed;
  }
}

}  // namespace
}  // namespace ow::app
