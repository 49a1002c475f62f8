/*
 * Checks the order and run-once rule of rollback steps, the digits of hex encoding, and who closes
 * a descriptor. Destructors do much of the work, so inner blocks end guards and owners before the
 * expectations that follow.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "lib/base/hex.h"
#include "lib/base/rollback.h"
#include "lib/base/unique_fd.h"

namespace ow {
namespace {

TEST(RollbackTest, RunsInReverseUnlessCommitted) {
  std::vector<int> order;
  {
    Rollback rollback;
    rollback.Add("one", [&] { order.push_back(1); });
    rollback.Add("two", [&] { order.push_back(2); });
    rollback.Add([&] { order.push_back(3); });
    EXPECT_EQ(rollback.Names(), (std::vector<std::string>{"one", "two", ""}));
  }
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));

  order.clear();
  {
    Rollback rollback;
    rollback.Add([&] { order.push_back(1); });
    rollback.Commit();
  }
  EXPECT_TRUE(order.empty());
}

TEST(RollbackTest, MoveIntoRunsInnerStepsAfterOuterOnes) {
  std::vector<int> order;
  {
    Rollback outer;
    outer.Add([&] { order.push_back(1); });
    {
      Rollback inner;
      inner.Add([&] { order.push_back(2); });
      // The inner step is appended behind the outer one, giving 1, 2; running from the back yields
      // 2, 1.
      inner.MoveInto(outer);
      EXPECT_TRUE(inner.Empty());
    }
    EXPECT_TRUE(order.empty());
  }
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(RollbackTest, StepAddedDuringRunAlsoRunsOnce) {
  int runs = 0;
  Rollback rollback;
  rollback.Add([&] {
    ++runs;
    // Added while Run is looping, this step is taken by the same loop; the second Run finds
    // nothing left.
    rollback.Add([&] { ++runs; });
  });
  rollback.Run();
  rollback.Run();
  EXPECT_EQ(runs, 2);
}

TEST(HexTest, TwoLowerCaseDigitsAByteHighHalfFirst) {
  EXPECT_EQ(HexEncode(std::string_view()), "");
  // The explicit length keeps the leading zero byte, which would otherwise end the string.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  const std::array<unsigned char, 4> bytes{0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(HexEncode(bytes), "deadbeef");
  std::string out = "sha256:";
  AppendHex(out, std::span(bytes).first(2));
  EXPECT_EQ(out, "sha256:dead");
}

TEST(UniqueFdTest, OwnsClosesAndReleases) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), raw);
  }
  // F_GETFD fails on a closed descriptor, so b closed it when the block ended.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);

  UniqueFd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(c.Close(), 0);
  // The first Close left -1 behind, so this one returns EBADF without a system call.
  EXPECT_EQ(c.Close(), EBADF);
  UniqueFd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int kept = d.Release();
  EXPECT_FALSE(d.Valid());
  EXPECT_EQ(::close(kept), 0);
}

}  // namespace
}  // namespace ow
