#include "internal/pkg/sshserver/limiter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/testing.h"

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

TEST(Limiter, CancelGivesATokenBackUpToTheBurst) {
  Limiter l = Channel();
  const auto t0 = Clock::time_point{} + 1h;
  for (int i = 0; i < 32; ++i) l.Reserve(t0);
  // Two reservations ahead of time (for 2 s and 4 s), both given back: the next callers
  // get those times, not 6 s and 8 s.
  l.Cancel(t0);
  l.Cancel(t0);
  EXPECT_EQ(l.Reserve(t0), 2s);
  EXPECT_EQ(l.Reserve(t0), 4s);
  // A full bucket holds no more than its burst.
  const auto t1 = t0 + 10min;
  l.Cancel(t1);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(l.Reserve(t1), 0s) << i;
  EXPECT_EQ(l.Reserve(t1), 2s);
}

// A connected pair of sockets: the limiter watches the first, the test plays the client.
struct Client {
  Client() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Client() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  int Server() const { return fds[0]; }
  void Leave() {
    close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

using Admission = Limiter::Admission;

TEST(Limiter, WaitDelaysAndEndsEarlyOnlyWhenTheClientLeavesOrAStop) {
  Limiter l(10.0, 1, 2);  // one token every 100 ms
  Client first, second;
  // The client's bytes do not end the wait.
  ASSERT_EQ(write(second.fds[1], "SSH-2.0-x\r\n", 11), 11);
  auto start = Clock::now();  // the bucket starts full no earlier than this
  EXPECT_EQ(l.Wait(first.Server(), {}), Admission::kGranted);
  EXPECT_EQ(l.Wait(second.Server(), {}), Admission::kGranted);
  EXPECT_GE(Clock::now() - start, 95ms);

  // Waiting long: a client that leaves, or a stop, ends the wait at once, and the token goes
  // back each time.
  Limiter slow(0.1, 1, 2);  // one token every 10 s
  Client taken;
  EXPECT_EQ(slow.Wait(taken.Server(), {}), Admission::kGranted);
  struct Case {
    const char* name;
    bool leave;  // else a stop
  };
  for (const Case c : {Case{"leaves", true}, Case{"stop", false}}) {
    Client waiter;
    std::stop_source stop;
    std::jthread ender([&] {
      std::this_thread::sleep_for(100ms);  // lets the wait begin (either order works)
      if (c.leave) {
        waiter.Leave();
      } else {
        stop.request_stop();
      }
    });
    start = Clock::now();
    EXPECT_EQ(slow.Wait(waiter.Server(), stop.get_token()),
              c.leave ? Admission::kGone : Admission::kStopped)
        << c.name;
    EXPECT_LT(Clock::now() - start, 3s) << c.name;
  }
  // Both tokens came back: the next reservation waits for the one token owed, not three.
  EXPECT_LE(slow.Reserve(Clock::now()), 10s);
}

TEST(Limiter, ALeftClientTakesNoTokenAndWaitersAreBounded) {
  Limiter l(0.1, 1, 2);
  Client gone;
  ASSERT_EQ(write(gone.fds[1], "SSH-2.0-x\r\n", 11), 11);
  gone.Leave();
  EXPECT_EQ(l.Wait(gone.Server(), {}), Admission::kGone);
  Client first;
  EXPECT_EQ(l.Wait(first.Server(), {}), Admission::kGranted);  // the burst was untouched
  // Two wait; a third takes the place of the one that has waited longest, which is turned
  // away at once, taking nothing; a caller whose stop is already requested takes no place.
  std::stop_source stop;
  Client a, b, c, d;
  std::atomic<Admission> ra = Admission::kGranted, rb = Admission::kGranted,
                         rc = Admission::kGranted;
  std::jthread wa([&] { ra = l.Wait(a.Server(), stop.get_token()); });
  ASSERT_TRUE(::ow::testing::Eventually([&] { return l.Waiting() == 1; }, 10s, 1ms));
  std::jthread wb([&] { rb = l.Wait(b.Server(), stop.get_token()); });
  ASSERT_TRUE(::ow::testing::Eventually([&] { return l.Waiting() == 2; }, 10s, 1ms));
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(l.Wait(d.Server(), stopped.get_token()), Admission::kStopped);
  EXPECT_EQ(l.Waiting(), 2u);
  std::jthread wc([&] { rc = l.Wait(c.Server(), stop.get_token()); });
  wa.join();
  EXPECT_EQ(ra, Admission::kDisplaced);
  ASSERT_TRUE(::ow::testing::Eventually([&] { return l.Waiting() == 2; }, 10s, 1ms));
  stop.request_stop();
  wb.join();
  wc.join();
  EXPECT_EQ(rb, Admission::kStopped);
  EXPECT_EQ(rc, Admission::kStopped);
  EXPECT_EQ(l.Waiting(), 0u);
}

TEST(Limiter, EachTokenGoesToTheNewestWaiter) {
  Limiter l(1.0, 1, 3);  // one token a second
  Client first;
  EXPECT_EQ(l.Wait(first.Server(), {}), Admission::kGranted);
  // Three wait, one after the other; tokens come in the reverse order of their arrival.
  Client clients[3];
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      EXPECT_EQ(l.Wait(clients[i].Server(), {}), Admission::kGranted) << i;
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    ASSERT_TRUE(::ow::testing::Eventually([&] { return l.Waiting() == static_cast<size_t>(i + 1); },
                                          10s, 1ms))
        << "a token came before the waiters were in";
  }
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{2, 1, 0}));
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
