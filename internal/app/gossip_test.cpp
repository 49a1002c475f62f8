#include "internal/app/gossip.h"

#include <gtest/gtest.h>

namespace ow::app {
namespace {

using std::chrono::duration;

TEST(JoinBackOff, GrowsByHalfUpToAMinuteWithinHalfToOneAndAHalfOfTheBase) {
  for (uint64_t seed : {1u, 2u, 3u}) {
    JoinBackOff backoff(seed);
    double base = 0.5;
    for (int i = 0; i < 40; ++i) {
      const double wait = duration<double>(backoff.NextBackOff()).count();
      EXPECT_GE(wait, base * 0.5) << i;
      EXPECT_LE(wait, base * 1.5) << i;
      base = std::min(base * 1.5, 60.0);
    }
    EXPECT_EQ(base, 60.0);
  }
}

}  // namespace
}  // namespace ow::app
