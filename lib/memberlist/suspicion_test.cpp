/*
 * Checks the timing formulas against worked tables, then runs Suspicion and TimerQueue on real
 * clocks. The timer tests hand a recording callback to the queue's thread and poll with Eventually
 * until it has run, then compare the recorded time and count with loose bounds. The last tests
 * cover stopping or destroying a queue from inside one of its own functions.
 */
#include "lib/memberlist/suspicion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "tests/support/memberlist_testing.h"

namespace ow::lib::memberlist {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

TEST(SuspicionMath, RemainingTimeFallsWithConfirmations) {
  struct Case {
    int32_t n, k;
    Duration elapsed, min, max, expected;
  };
  // For {1, 3}, log(2)/log(4) = 0.5 gives 30 - 0.5 * 28 = 16 s, less 2 s elapsed = 14 s. Rows with
  // n above k would fall below min and are clamped to 2 s before elapsed is taken off.
  for (const Case& c : std::initializer_list<Case>{
           {0, 3, 0s, 2s, 30s, 30s},
           {1, 3, 2s, 2s, 30s, 14s},
           {2, 3, 3s, 2s, 30s, 4810ms},
           {3, 3, 4s, 2s, 30s, -2s},
           {4, 3, 5s, 2s, 30s, -3s},
           {5, 3, 10s, 2s, 30s, -8s},
       }) {
    EXPECT_EQ(RemainingSuspicionTime(c.n, c.k, c.elapsed, c.min, c.max), c.expected)
        << c.n << "/" << c.k;
  }
}

TEST(SuspicionMath, TimeoutScalesWithLogOfClusterSize) {
  struct Case {
    int n;
    Duration expected;
  };
  for (const Case& c : std::initializer_list<Case>{{0, 1000ms},
                                                   {1, 1000ms},
                                                   {5, 1000ms},
                                                   {10, 1000ms},
                                                   {50, 1698ms},
                                                   {100, 2000ms},
                                                   {500, 2698ms},
                                                   {1000, 3000ms}}) {
    // Dividing by the multiplier leaves the bare scale times 1 s, so n = 50 shows log10(50) =
    // 1.69897 cut, not rounded, to 1698 ms.
    EXPECT_EQ(SuspicionTimeout(3, c.n, 1s) / 3, c.expected) << c.n;
  }
  // The LAN profile's numbers for a small cluster.
  EXPECT_EQ(SuspicionTimeout(4, 3, 1s), 4s);
  EXPECT_EQ(SuspicionTimeout(3, 2, 1s), 3s);
}

TEST(SuspicionMath, RetransmitLimitAndPushPullScale) {
  EXPECT_EQ(RetransmitLimit(3, 0), 0);
  EXPECT_EQ(RetransmitLimit(3, 1), 3);
  EXPECT_EQ(RetransmitLimit(3, 99), 6);
  EXPECT_EQ(RetransmitLimit(4, 2), 4);
  // The limit steps up just past a power of ten: n = 9 gives ceil(log10(10)) = 1, while n = 10
  // gives ceil(log10(11)) = 2.
  EXPECT_EQ(RetransmitLimit(4, 9), 4);
  EXPECT_EQ(RetransmitLimit(4, 10), 8);
  for (int n = 0; n <= 32; ++n) EXPECT_EQ(PushPullScale(1s, n), 1s) << n;
  // The multiplier rises right after 32 and again after each doubling: 33 gives ceil(0.04) + 1 =
  // 2, 64 still gives 1 + 1 = 2, and 65 gives 3.
  for (int n = 33; n <= 64; ++n) EXPECT_EQ(PushPullScale(1s, n), 2s) << n;
  for (int n = 65; n <= 128; ++n) EXPECT_EQ(PushPullScale(1s, n), 3s) << n;
}

// Result of one callback run. The count starts at -1 because 0 is a valid number of confirmations,
// so any value from 0 up means it has fired.
struct Fired {
  std::atomic<int> confirmations{-1};
  std::atomic<int64_t> at_ns{0};
};

std::function<void(int)> Record(std::shared_ptr<Fired> f) {
  return [f](int n) {
    // The time is stored before the count, so a test that has seen the count reach 0 or more also
    // reads a valid time.
    f->at_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    f->confirmations = n;
  };
}

// Needs TimerQueue::Clock to share steady_clock's epoch, with ticks in nanoseconds, since Record
// stores a raw steady_clock count.
Duration Since(TimerQueue::Clock::time_point start, const Fired& f) {
  return Duration(f.at_ns.load()) - start.time_since_epoch();
}

TEST(SuspicionTimer, WithoutExpectedConfirmationsFiresAtTheMinimum) {
  TimerQueue timers;
  auto fired = std::make_shared<Fired>();
  // Taken before the timer is scheduled, so the measured span cannot come out shorter than the
  // timer's own delay.
  auto start = TimerQueue::Clock::now();
  Suspicion s(timers, "me", 0, 100ms, 2s, Record(fired));
  ASSERT_TRUE(Eventually([&] { return fired->confirmations >= 0; }, 2s));
  EXPECT_GE(Since(start, *fired), 100ms);
  EXPECT_LT(Since(start, *fired), 1s);
  EXPECT_EQ(fired->confirmations, 0);
}

TEST(SuspicionTimer, ConfirmationsShortenTheTimer) {
  // k = 3 between 200 ms and 2 s: two confirmations leave 2 - log(3)/log(4) * 1.8 = 0.573 s.
  TimerQueue timers;
  auto fired = std::make_shared<Fired>();
  auto start = TimerQueue::Clock::now();
  Suspicion s(timers, "me", 3, 200ms, 2s, Record(fired));
  EXPECT_FALSE(s.Confirm("me"));  // the accuser itself does not count
  EXPECT_TRUE(s.Confirm("foo"));
  EXPECT_FALSE(s.Confirm("foo"));  // nor a second word from the same member
  EXPECT_TRUE(s.Confirm("bar"));
  ASSERT_TRUE(Eventually([&] { return fired->confirmations >= 0; }, 3s));
  EXPECT_GE(Since(start, *fired), 573ms);
  // Below the 2 s maximum, so a timer that ignored the confirmations would fail here.
  EXPECT_LT(Since(start, *fired), 1500ms);
  EXPECT_EQ(fired->confirmations, 2);
}

TEST(SuspicionTimer, EnoughConfirmationsFireAtOnceAndFurtherOnesAreNotNews) {
  TimerQueue timers;
  auto fired = std::make_shared<Fired>();
  auto start = TimerQueue::Clock::now();
  Suspicion s(timers, "me", 1, 50ms, 10s, Record(fired));
  // Waits past the 50 ms minimum, so the single wanted confirmation leaves a negative remainder,
  // which Confirm turns into a zero delay.
  ASSERT_TRUE(Eventually([&] { return TimerQueue::Clock::now() - start > 60ms; }, 1s));
  EXPECT_TRUE(s.Confirm("foo"));  // past the minimum already: fires now
  // Refused because the count has reached k = 1, whether or not the callback has run yet.
  EXPECT_FALSE(s.Confirm("bar"));
  ASSERT_TRUE(Eventually([&] { return fired->confirmations >= 0; }, 2s));
  EXPECT_LT(Since(start, *fired), 1s);
  EXPECT_EQ(fired->confirmations, 1);
}

TEST(SuspicionTimer, DestroyedBeforeItFiresNeverFires) {
  TimerQueue timers;
  auto fired = std::make_shared<Fired>();
  { Suspicion s(timers, "me", 0, 50ms, 50ms, Record(fired)); }
  std::atomic<bool> later{false};
  // This later timer on the same queue marks a moment by which the 50 ms one would have fired, so
  // the count can be checked without guessing a sleep.
  timers.Schedule(150ms, [&] { later = true; });
  ASSERT_TRUE(Eventually([&] { return later.load(); }, 2s));
  EXPECT_EQ(fired->confirmations, -1);
}

TEST(TimerQueue, RunsInDeadlineOrderAndHonoursCancelAndReschedule) {
  TimerQueue timers;
  std::mutex mu;
  std::vector<int> order;
  // The value is the place in which the function is expected to run; 99 must not show up at all.
  // The lock is needed because the queue's thread appends while the test thread reads.
  auto add = [&](int v) {
    return [&, v] {
      std::lock_guard lock(mu);
      order.push_back(v);
    };
  };
  timers.Schedule(60ms, add(3));
  timers.Schedule(20ms, add(1));
  auto cancelled = timers.Schedule(30ms, add(99));
  auto moved = timers.Schedule(10ms, add(4));
  timers.Schedule(40ms, add(2));
  EXPECT_TRUE(timers.Cancel(cancelled));
  EXPECT_FALSE(timers.Cancel(cancelled));
  // Moves the earliest timer, due at 10 ms, behind the one at 60 ms, so it runs last.
  EXPECT_TRUE(timers.Reschedule(moved, 100ms));
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lock(mu);
        return order.size() == 4;
      },
      2s));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  // A timer that has fired cannot be revived through its old id.
  EXPECT_FALSE(timers.Reschedule(moved, 1ms));
}

// Marks, as its thread exits, that the thread has ended.
struct ExitMark {
  std::shared_ptr<std::atomic<bool>> exited;
  ~ExitMark() {
    if (exited) exited->store(true);
  }
};
// Each thread has its own copy, destroyed when that thread exits. Where `exited` was not set, the
// destructor does nothing.
thread_local ExitMark t_exit_mark;

TEST(TimerQueue, StoppedFromItsOwnFunctionItsThreadStillEndsBeforeTheOwnerIsDone) {
  auto exited = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> stopped{false};
  std::atomic<bool> after{false};
  {
    TimerQueue timers;
    timers.Schedule(0ms, [&] {
      // Runs on the queue's thread, so it is that thread's mark that gets armed.
      t_exit_mark.exited = exited;
      timers.Stop();
      stopped = true;
      // Linger on the way out: the owner must not be done with the queue before this returns.
      std::this_thread::sleep_for(200ms);
    });
    // Must not run, whether it is queued before or after the Stop() above takes effect.
    timers.Schedule(1ms, [&] { after = true; });
    ASSERT_TRUE(Eventually([&] { return stopped.load(); }, 5s));
    timers.Stop();
    // Read straight after Stop() with no polling: the owner's call has to wait out the 200 ms
    // linger and the thread's exit.
    EXPECT_TRUE(exited->load());
  }
  EXPECT_FALSE(after.load());
}

TEST(TimerQueue, AFunctionMayDestroyItsOwnQueue) {
  // Many rounds, so that a thread running on into a freed queue shows under ASan.
  for (int round = 0; round < 100; ++round) {
    auto queue = std::make_unique<TimerQueue>();
    std::atomic<bool> destroyed{false};
    queue->Schedule(0ms, [&] {
      // Destroys the queue on its own thread while this function is still running. The next line
      // still uses the captures, so the function object must outlive the queue.
      queue.reset();
      destroyed = true;
    });
    // The flag is set after reset() returns, so the round's locals stay alive until the function
    // has finished with the queue.
    ASSERT_TRUE(Eventually([&] { return destroyed.load(); }, 5s));
  }
}

}  // namespace
}  // namespace ow::lib::memberlist
