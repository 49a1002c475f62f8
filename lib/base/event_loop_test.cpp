/*
 * Drives a real loop with pipes and short timers, and records what runs in a list guarded by a
 * mutex, since callbacks come on the loop's thread while the test's thread polls. That something
 * does not run is shown with a later timer: once it has fired, an unwanted call would have been
 * counted.
 */
#include "lib/base/event_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ow {
namespace {

using namespace std::chrono_literals;

// Polls `done` until it holds or the limit passes; the last call still accepts a condition met
// just at the deadline.
bool Within(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::yield();
  }
  return done();
}

// A descriptor's events, timers in their order and posted tasks all run on the loop's one
// thread; once Unwatch or Cancel returned, nothing of theirs runs.
TEST(EventLoop, DescriptorsTimersAndTasks) {
  auto made = EventLoop::New();
  ASSERT_TRUE(made) << made.error().Text();
  EventLoop& loop = **made;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd r(p[0]), w(p[1]);

  std::mutex mu;
  std::vector<std::string> seen;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    EXPECT_TRUE(loop.InLoop());
    seen.push_back(std::move(s));
  };
  auto count = [&] {
    std::lock_guard lock(mu);
    return seen.size();
  };
  auto watched = loop.Watch(r.Get(), EPOLLIN, [&](uint32_t events) {
    char buf[16];
    // Reading the byte ends the level-triggered reports; left in the pipe it would be reported
    // again.
    if ((events & EPOLLIN) && ::read(r.Get(), buf, sizeof buf) > 0) note("readable");
  });
  ASSERT_TRUE(watched);
  ASSERT_EQ(::write(w.Get(), "x", 1), 1);
  ASSERT_TRUE(Within([&] { return count() == 1; }));

  // Added out of order to show that due time decides; the 40 ms timer is cancelled at once.
  loop.After(60ms, [&] { note("second"); });
  loop.After(20ms, [&] { note("first"); });
  const auto cancelled = loop.After(40ms, [&] { note("cancelled"); });
  loop.Cancel(cancelled);
  loop.Post([&] { note("posted"); });
  ASSERT_TRUE(Within([&] { return count() == 4; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"readable", "posted", "first", "second"}));
  }

  // Unwatched, a readable descriptor is not reported.
  loop.Unwatch(*watched);
  ASSERT_EQ(::write(w.Get(), "y", 1), 1);
  std::atomic<bool> flushed{false};
  loop.After(50ms, [&] { flushed = true; });
  ASSERT_TRUE(Within([&] { return flushed.load(); }));
  EXPECT_EQ(count(), 4u);

  // A callback may end its own watch.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd r2(p[0]), w2(p[1]);
  std::atomic<int> calls{0};
  std::atomic<EventLoop::Handle> self{0};
  auto again = loop.Watch(r2.Get(), EPOLLIN, [&](uint32_t) {
    ++calls;
    // The byte stays unread, so without this the callback would be called again and again.
    loop.Unwatch(self);
  });
  ASSERT_TRUE(again);
  // Set before the write, so that the callback finds its own handle.
  self = *again;
  ASSERT_EQ(::write(w2.Get(), "z", 1), 1);
  ASSERT_TRUE(Within([&] { return calls.load() == 1; }));
  flushed = false;
  loop.After(50ms, [&] { flushed = true; });
  ASSERT_TRUE(Within([&] { return flushed.load(); }));
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace ow
