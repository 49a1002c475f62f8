/*
 * Tests the reporter's queue limit, shutdown, timed flush and counting against a fake sender.
 * FakeSender runs on the reporter's thread and logs each call in a Recorded that the test shares,
 * and the hold flag can stop it inside Append so that the queue fills predictably. Tests poll with
 * WaitFor while the worker runs; after Close has joined it, they read the events without the lock.
 */
#include "lib/tracing/reporter.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace ow::lib::tracing {
namespace {

using namespace std::chrono_literals;

// Records what the reporter hands over; can hold the reporter's thread inside Append.
struct Recorded {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;  // "append:<op>", "flush", "close"
  std::vector<ClientStats> append_stats;
  bool hold = false;
  bool inside = false;
  SendResult next_result;

  // `condition` is read under the lock.
  template <class F>
  bool WaitFor(F condition) {
    // Polls, taking the lock anew for each try, so the worker can get in between. The condition
    // must not lock mu itself, since the mutex is not recursive.
    return ::ow::testing::Eventually([&] {
      std::lock_guard lock(mu);
      return condition();
    });
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

class FakeSender : public Sender {
 public:
  explicit FakeSender(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
  SendResult Append(SpanData span, const ClientStats& stats) override {
    std::unique_lock lock(r_->mu);
    r_->events.push_back("append:" + span.operation_name);
    r_->append_stats.push_back(stats);
    r_->inside = true;
    r_->cv.notify_all();
    // Waiting gives up the mutex, which lets the test see inside as true and call Release.
    r_->cv.wait(lock, [&] { return !r_->hold; });
    r_->inside = false;
    // Hands out the prepared result once; later Appends get an empty one.
    return std::exchange(r_->next_result, SendResult{});
  }
  SendResult Flush(const ClientStats&) override {
    std::lock_guard lock(r_->mu);
    r_->events.push_back("flush");
    r_->cv.notify_all();
    return {};
  }
  void Close() override {
    std::lock_guard lock(r_->mu);
    r_->events.push_back("close");
  }

 private:
  std::shared_ptr<Recorded> r_;
};

SpanData Named(std::string name) {
  SpanData d;
  d.operation_name = std::move(name);
  return d;
}

TEST(ReporterTest, FullQueueDropsAndCounts) {
  auto r = std::make_shared<Recorded>();
  // Set before the reporter exists, so that the first Append is sure to be held.
  r->hold = true;
  Reporter reporter(std::make_unique<FakeSender>(r), 2, 1h);
  reporter.Report(Named("s1"));
  // Once s1 is in Append the queue is empty again. s2 and s3 then fill its two places, and s4 and
  // s5 are dropped.
  ASSERT_TRUE(r->WaitFor([&] { return r->inside; }));  // the thread is held in Append(s1)
  reporter.Report(Named("s2"));
  reporter.Report(Named("s3"));
  reporter.Report(Named("s4"));  // queue of 2 is full
  reporter.Report(Named("s5"));
  EXPECT_EQ(reporter.Stats().full_queue_dropped, 2);
  r->Release();
  reporter.Close();
  // Comes after Close, so it raises closed_dropped to 1 and leaves the full-queue count at 2.
  reporter.Report(Named("late"));
  const std::vector<std::string> want = {"append:s1", "append:s2", "append:s3", "flush", "close"};
  EXPECT_EQ(r->events, want);
  // The senders learn the loss counters (the UDP sender passes them on to the agent).
  ASSERT_EQ(r->append_stats.size(), 3u);
  // Entry 1 belongs to s2, whose counters were read after the hold ended and so include both
  // drops.
  EXPECT_EQ(r->append_stats[1].full_queue_dropped_spans, 2);
  ReporterStats stats = reporter.Stats();
  EXPECT_EQ(stats.full_queue_dropped, 2);
  EXPECT_EQ(stats.closed_dropped, 1);
}

TEST(ReporterTest, CloseSendsQueuedSpansAndFlushes) {
  auto r = std::make_shared<Recorded>();
  // Size 0 selects the default of 100, so the three spans fit even if the worker has not run yet.
  Reporter reporter(std::make_unique<FakeSender>(r), 0, 1h);  // no timed flush in this test
  for (const char* name : {"a", "b", "c"}) reporter.Report(Named(name));
  reporter.Close();
  reporter.Close();  // idempotent
  const std::vector<std::string> want = {"append:a", "append:b", "append:c", "flush", "close"};
  EXPECT_EQ(r->events, want);
}

TEST(ReporterTest, FlushesOnTheInterval) {
  auto r = std::make_shared<Recorded>();
  Reporter reporter(std::make_unique<FakeSender>(r), 0, 5ms);
  reporter.Report(Named("a"));
  // Close has not been called yet, so a flush seen here can come just from the timer.
  ASSERT_TRUE(r->WaitFor([&] {
    return r->events.size() >= 2 && r->events[0] == "append:a" && r->events[1] == "flush";
  }));
}

TEST(ReporterTest, CountsSenderOutcomes) {
  auto r = std::make_shared<Recorded>();
  Reporter reporter(std::make_unique<FakeSender>(r), 0, 1h);
  // Written without the lock, but before Report: the worker reads it in Append, which the queue's
  // mutex orders after this line.
  r->next_result =
      SendResult{.sent = 0, .failed = 0, .too_large = 1, .error = Error("span is too large")};
  reporter.Report(Named("big"));
  ASSERT_TRUE(r->WaitFor([&] { return !r->events.empty(); }));
  ASSERT_TRUE(r->WaitFor([&] { return !r->inside; }));
  // Leaving Append does not mean the result was counted. Joining the worker does, so the
  // statistics are read after this.
  reporter.Close();
  ReporterStats stats = reporter.Stats();
  EXPECT_EQ(stats.too_large_dropped, 1);
  ASSERT_TRUE(stats.last_error);
  EXPECT_EQ(stats.last_error->Text(), "span is too large");
}

TEST(ReporterTest, ReportDoesNotWaitForTheSender) {
  auto r = std::make_shared<Recorded>();
  r->hold = true;
  // A queue of 1000 holds all 500 further spans, so none may be dropped while the sender is stuck.
  Reporter reporter(std::make_unique<FakeSender>(r), 1000, 1h);
  reporter.Report(Named("first"));
  ASSERT_TRUE(r->WaitFor([&] { return r->inside; }));
  // With the sender stuck, reports still return at once.
  auto start = std::chrono::steady_clock::now();
  // If Report waited for the sender, this loop would not end, because Release comes later. The
  // five-second limit is deliberately wide for slow machines.
  for (int i = 0; i < 500; ++i) reporter.Report(Named("more"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(reporter.Stats().full_queue_dropped, 0);
  r->Release();
  reporter.Close();
  EXPECT_EQ(r->events.size(), 503u);  // 501 appends, flush, close
}

}  // namespace
}  // namespace ow::lib::tracing
