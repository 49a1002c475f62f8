#include "lib/ocirt/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/testing.h"

namespace ow::lib::ocirt {
namespace {

using namespace std::chrono_literals;

TEST(ReaperTest, OwnedChildrenKeepTheirStatusOrphansAreReaped) {
  ASSERT_TRUE(StartReaper());
  // An owned child that ends at once and is waited for only after the reaper had two
  // looks still gives its status to its owner.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(7);
  auto child = OwnedChild::Adopt(pid);
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(1200ms);  // the reaper's rounds are what is tested here
  auto status = child->Wait(5s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(*status);
  EXPECT_EQ((*status)->code, 7);
  EXPECT_FALSE(IsOwnedPid(pid));

  // A grandchild whose parent is gone is re-parented to us and reaped by the loop.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t mid = ::fork();
  ASSERT_GE(mid, 0);
  if (mid == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) _exit(0);
    (void)!::write(p[1], &grandchild, sizeof grandchild);
    _exit(0);
  }
  pid_t grandchild = 0;
  ASSERT_EQ(::read(p[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(p[0]);
  ::close(p[1]);
  ::ow::testing::Eventually([&] { return ::kill(grandchild, 0) != 0 && ::kill(mid, 0) != 0; }, 20s);
  EXPECT_NE(::kill(grandchild, 0), 0) << "grandchild left as a zombie";
  EXPECT_NE(::kill(mid, 0), 0) << "child left as a zombie";

  auto gone = OwnedChild::Adopt(grandchild);
  EXPECT_FALSE(gone);
}

TEST(ReaperTest, WaitTimesOutAndSignals) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::pause();
    _exit(0);
  }
  auto child = OwnedChild::Adopt(pid);
  ASSERT_TRUE(child);
  auto early = child->Wait(50ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  ASSERT_TRUE(child->Signal(SIGKILL));
  auto status = child->Wait(10s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->signal, SIGKILL);
  EXPECT_EQ((*status)->Text(), "signal: killed");
  auto after = child->Signal(SIGTERM);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kEsrch));
}

}  // namespace
}  // namespace ow::lib::ocirt
