#include "internal/pkg/netutil/route.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace ow::netutil {
namespace {

TEST(RouteGetSourceAddress, LoopbackReachesItself) {
  auto got = RouteGetSourceAddress("127.0.0.1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "127.0.0.1");
  auto other = RouteGetSourceAddress("127.0.0.53");
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(*other, "127.0.0.1");
}

// In a network namespace of its own a thread sees only a loopback device that is down.
TEST(RouteGetSourceAddress, NoRouteIsTheKernelsAnswer) {
  OW_REQUIRE_ROOT("needs root for a network namespace");
  Result<std::string> got = Fail("not run");
  ASSERT_EQ(ow::testing::InNewNetworkNamespace([&] { got = RouteGetSourceAddress("10.1.2.3"); }),
            "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "while getting route to destination 10.1.2.3: network is unreachable");
}

}  // namespace
}  // namespace ow::netutil
