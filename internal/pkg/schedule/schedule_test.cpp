#include "internal/pkg/schedule/schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/logger/logger.h"
#include "tests/support/cluster_testing.h"
#include "tests/support/testing.h"

namespace ow::schedule {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using cluster::testing::FakeCluster;

// The JSON entries written to the captured standard error (other than the logger's first line).
std::vector<nlohmann::json> Entries(const ow::testing::CapturedStderr& captured) {
  std::istringstream in(captured.Text());
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("msg", "") == "Logger Initialized") continue;
    out.push_back(j);
  }
  return out;
}

TEST(Notifier, OneRequestWhileIdleFlipsTheFlagOnce) {
  auto cluster = std::make_shared<FakeCluster>();
  Notifier n(nullptr, cluster);
  ASSERT_TRUE(n.Start());
  n.UpdateResources();
  ASSERT_TRUE(cluster->WaitUpdates(1));
  ASSERT_TRUE(n.Stop());
  EXPECT_EQ(cluster->Updates(), 1);
  EXPECT_TRUE(cluster->Flag());
  EXPECT_THAT(cluster->Timeouts(), ElementsAre(std::chrono::nanoseconds(5s)));
}

TEST(Notifier, TenRequestsDuringOneAnnouncementGiveExactlyOneMore) {
  auto cluster = std::make_shared<FakeCluster>();
  cluster->Hold();
  Notifier n(nullptr, cluster);
  ASSERT_TRUE(n.Start());
  n.UpdateResources();
  ASSERT_TRUE(cluster->WaitUpdates(1));
  // The announcement is running; none of these waits for it.
  for (int i = 0; i < 10; ++i) n.UpdateResources();
  cluster->Release(1);
  ASSERT_TRUE(cluster->WaitUpdates(2));
  cluster->Release(2);
  ASSERT_TRUE(n.Stop());  // waits for the task: nothing was left pending
  EXPECT_EQ(cluster->Updates(), 2);
  EXPECT_FALSE(cluster->Flag());
}

TEST(Notifier, RequestsBeforeStartAreCoalescedToo) {
  auto cluster = std::make_shared<FakeCluster>();
  Notifier n(nullptr, cluster);
  for (int i = 0; i < 5; ++i) n.UpdateResources();
  ASSERT_TRUE(n.Start());
  ASSERT_TRUE(cluster->WaitUpdates(1));
  ASSERT_TRUE(n.Stop());
  EXPECT_EQ(cluster->Updates(), 1);
}

TEST(Notifier, StopWaitsForTheAnnouncementAndLaterRequestsAreDropped) {
  auto cluster = std::make_shared<FakeCluster>();
  cluster->Hold();
  Notifier n(nullptr, cluster);
  ASSERT_TRUE(n.Start());
  n.UpdateResources();
  ASSERT_TRUE(cluster->WaitUpdates(1));
  std::promise<void> returned;
  std::jthread stopper([&] {
    (void)n.Stop();
    returned.set_value();
  });
  // The announcement is held: a Stop that did not wait for it would return within this look.
  auto stopped = returned.get_future();
  EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
  cluster->Release(1);
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  stopper.join();
  // A lease revoked while the agent stops still asks; nothing happens.
  n.UpdateResources();
  ASSERT_TRUE(n.Stop());
  EXPECT_EQ(cluster->Updates(), 1);
}

TEST(Notifier, StopWithoutStart) {
  Notifier n(nullptr, std::make_shared<FakeCluster>());
  n.UpdateResources();
  EXPECT_TRUE(n.Stop());
}

// The logger is process-wide, so the tests that read its output share one capture.
TEST(NotifierLog, FailuresAreLoggedTwiceAndTheLoopGoesOn) {
  ow::testing::CapturedStderr captured;
  (void)logger::Initialize(false);
  {
    // Without gossip requests are taken and nothing is announced or logged.
    Notifier n(nullptr, nullptr);
    ASSERT_TRUE(n.Start());
    for (int i = 0; i < 3; ++i) n.UpdateResources();
    ASSERT_TRUE(n.Stop());
  }
  EXPECT_THAT(Entries(captured), IsEmpty());

  auto cluster = std::make_shared<FakeCluster>();
  cluster->Hold();
  cluster->SetUpdateFails(true);
  Notifier n(nullptr, cluster);
  ASSERT_TRUE(n.Start());
  n.UpdateResources();
  ASSERT_TRUE(cluster->WaitUpdates(1));
  cluster->Release(1);
  // The next request announces again.
  ::ow::testing::Eventually(
      [&] {
        if (cluster->Updates() >= 2) return true;
        n.UpdateResources();
        cluster->WaitUpdates(2, 10ms);
        return false;
      },
      10s, 0ms);
  ASSERT_EQ(cluster->Updates(), 2);
  cluster->SetUpdateFails(false);
  cluster->ReleaseAll();
  ASSERT_TRUE(n.Stop());
  (void)logger::Sync();
  captured.Restore();

  const auto entries = Entries(captured);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["level"], "info");
  EXPECT_EQ(entries[0]["msg"], "Scheduler status update failure");
  EXPECT_EQ(entries[0]["error"], "announce failed");
  EXPECT_EQ(entries[1]["level"], "warn");
  EXPECT_EQ(entries[1]["msg"], "notifier unable to connect to scheduler");
  EXPECT_EQ(entries[1]["error"], "announce failed");
}

}  // namespace
}  // namespace ow::schedule
