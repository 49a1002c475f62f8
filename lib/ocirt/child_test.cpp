#include "lib/ocirt/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

// Starts a grandchild running `body` whose parent ends at once, so that it is re-parented to us
// as a runtime's detached process is; its pid.
template <class Body>
pid_t Orphan(Body body) {
  int p[2];
  if (::pipe(p) != 0) return -1;
  pid_t mid = ::fork();
  if (mid < 0) return -1;
  if (mid == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      body();
      _exit(0);
    }
    (void)!::write(p[1], &grandchild, sizeof grandchild);
    _exit(0);
  }
  pid_t grandchild = -1;
  if (::read(p[0], &grandchild, sizeof grandchild) != static_cast<ssize_t>(sizeof grandchild)) {
    grandchild = -1;
  }
  ::close(p[0]);
  ::close(p[1]);
  // Once its parent has ended it is ours (the reaper may have taken the parent first).
  while (::waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return grandchild;
}

bool Unreaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// A process whose pid is learned only after it was re-parented to us keeps its exit for its
// starter, whether the reaper took it first or it still runs; an exit from before the watch
// is nobody's to claim.
TEST(ReaperTest, WatchedExitsAreKeptForTheirClaimer) {
  ASSERT_TRUE(StartReaper());
  struct Case {
    const char* name;
    int code;    // _exit code, or -1 to be killed by `signal`
    int signal;  // raised by the process itself
    std::string text;
  };
  const std::vector<Case> cases = {
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 0", 0, 0, "exit status 0"},
      {"terminated", -1, SIGTERM, "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExitWatch watch;
    pid_t pid = Orphan([&] {
      if (c.code < 0) {
        ::signal(c.signal, SIG_DFL);
        ::raise(c.signal);
      }
      _exit(c.code);
    });
    ASSERT_GT(pid, 0);
    // The reaper takes it as nobody's (seen twice).
    ASSERT_TRUE(::ow::testing::Eventually([&] { return !Unreaped(pid); }, 20s));
    auto child = watch.Claim(pid);
    ASSERT_TRUE(child) << child.error().Text();
    EXPECT_EQ(child->PidFd(), -1);
    auto signalled = child->Signal(SIGKILL);
    ASSERT_FALSE(signalled);
    EXPECT_TRUE(signalled.error().Is(kEsrch));
    auto status = child->Wait(std::nullopt);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->Text(), c.text);
  }

  // Still running when claimed: the child itself, owned, so the reaper leaves its end to us.
  ExitWatch watch;
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  pid_t running = Orphan([&] {
    ::close(hold[1]);
    char b;
    (void)!::read(hold[0], &b, 1);
    _exit(5);
  });
  ASSERT_GT(running, 0);
  auto child = watch.Claim(running);
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_TRUE(IsOwnedPid(running));
  ::close(hold[0]);
  ::close(hold[1]);
  std::this_thread::sleep_for(1200ms);  // the reaper's rounds are what is tested here
  auto status = child->Wait(10s);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 5);

  // Ended and reaped before the watch was made.
  pid_t earlier = Orphan([] { _exit(1); });
  ASSERT_GT(earlier, 0);
  ASSERT_TRUE(::ow::testing::Eventually([&] { return !Unreaped(earlier); }, 20s));
  ExitWatch late;
  auto none = late.Claim(earlier);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "claim " + std::to_string(earlier) + ": not a child of the agent");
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
