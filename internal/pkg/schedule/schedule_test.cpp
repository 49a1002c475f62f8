#include "internal/pkg/schedule/schedule.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/pkg/logger/logger.h"

namespace ow::schedule {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A gossip member whose UpdateNode flips a flag and then waits until the
// test lets that call return (unless every call is let through).
class FakeCluster final : public cluster::Cluster {
 public:
  Result<int> Join(const std::vector<std::string>&) override { return 0; }
  Result<void> Leave() override { return {}; }
  Result<void> UpdateNode(std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(mu_);
    const int call = ++calls_;
    flag_ = !flag_;
    timeouts_.push_back(timeout);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || released_ >= call; });
    if (fail_) return Fail("announce failed");
    return {};
  }
  std::vector<lib::memberlist::Node> AllNodes() const override { return {}; }
  std::vector<std::string> Nodes(cluster::NodeType) const override { return {}; }
  int NumNodes() const override { return 1; }
  Result<std::vector<uint8_t>> LocalState() const override { return std::vector<uint8_t>{}; }
  Result<std::vector<uint8_t>> PeerState() const override { return std::vector<uint8_t>{}; }

  // Waits until UpdateNode has been entered `n` times.
  bool WaitCalls(int n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_ >= n; });
  }
  // Lets calls up to number `n` return.
  void Release(int n) {
    std::lock_guard lock(mu_);
    released_ = n;
    cv_.notify_all();
  }
  void OpenAll() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void SetFail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool Flag() {
    std::lock_guard lock(mu_);
    return flag_;
  }
  std::vector<std::chrono::nanoseconds> Timeouts() {
    std::lock_guard lock(mu_);
    return timeouts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  int released_ = 0;
  bool open_ = false;
  bool fail_ = false;
  bool flag_ = false;
  std::vector<std::chrono::nanoseconds> timeouts_;
};

// Standard error into a file while it lives; the process-wide logger writes there.
class CapturedStderr {
 public:
  CapturedStderr() {
    char name[] = "/tmp/schedule-test-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    saved_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
    (void)logger::Initialize(false);
  }
  ~CapturedStderr() {
    Restore();
    close(fd_);
    unlink(path_.c_str());
  }
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  // The JSON entries written so far (other than the logger's own first line).
  std::vector<nlohmann::json> Entries() const {
    std::ifstream in(path_);
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded() || j.value("msg", "") == "Logger Initialized") continue;
      out.push_back(j);
    }
    return out;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

TEST(Notifier, OneRequestWhileIdleFlipsTheFlagOnce) {
  auto cluster = std::make_shared<FakeCluster>();
  cluster->OpenAll();
  Notifier n(nullptr, cluster);
  ASSERT_TRUE(n.Start());
  n.UpdateResources();
  ASSERT_TRUE(cluster->WaitCalls(1));
  ASSERT_TRUE(n.Stop());
  EXPECT_EQ(cluster->Calls(), 1);
  EXPECT_TRUE(cluster->Flag());
  EXPECT_THAT(cluster->Timeouts(), ElementsAre(std::chrono::nanoseconds(5s)));
}

TEST(Notifier, TenRequestsDuringOneAnnouncementGiveExactlyOneMore) {
  auto cluster = std::make_shared<FakeCluster>();
  Notifier n(nullptr, cluster);
  ASSERT_TRUE(n.Start());
  n.UpdateResources();
  ASSERT_TRUE(cluster->WaitCalls(1));
  // The announcement is running; none of these waits for it.
  for (int i = 0; i < 10; ++i) n.UpdateResources();
  cluster->Release(1);
  ASSERT_TRUE(cluster->WaitCalls(2));
  cluster->Release(2);
  ASSERT_TRUE(n.Stop());  // waits for the task: nothing was left pending
  EXPECT_EQ(cluster->Calls(), 2);
  EXPECT_FALSE(cluster->Flag());
}

TEST(Notifier, RequestsBeforeStartAreCoalescedToo) {
  auto cluster = std::make_shared<FakeCluster>();
  cluster->OpenAll();
  Notifier n(nullptr, cluster);
  for (int i = 0; i < 5; ++i) n.UpdateResources();
  ASSERT_TRUE(n.Start());
  ASSERT_TRUE(cluster->WaitCalls(1));
  ASSERT_TRUE(n.Stop());
  EXPECT_EQ(cluster->Calls(), 1);
}

TEST(Notifier, StopWaitsForTheAnnouncementAndLaterRequestsAreDropped) {
  auto cluster = std::make_shared<FakeCluster>();
  Notifier n(nullptr, cluster);
  ASSERT_TRUE(n.Start());
  n.UpdateResources();
  ASSERT_TRUE(cluster->WaitCalls(1));
  std::atomic<bool> returned{false};
  std::jthread stopper([&] {
    (void)n.Stop();
    returned.store(true);
  });
  // The announcement still runs, so the stop cannot have ended.
  EXPECT_FALSE(returned.load());
  cluster->Release(1);
  stopper.join();
  EXPECT_TRUE(returned.load());
  // A lease revoked while the agent stops still asks; nothing happens.
  n.UpdateResources();
  ASSERT_TRUE(n.Stop());
  EXPECT_EQ(cluster->Calls(), 1);
}

TEST(Notifier, StopWithoutStart) {
  Notifier n(nullptr, std::make_shared<FakeCluster>());
  n.UpdateResources();
  EXPECT_TRUE(n.Stop());
}

// The logger is process-wide, so the tests that read its output share one capture.
TEST(NotifierLog, FailuresAreLoggedTwiceAndTheLoopGoesOn) {
  CapturedStderr captured;
  {
    // Without gossip requests are taken and nothing is announced or logged.
    Notifier n(nullptr, nullptr);
    ASSERT_TRUE(n.Start());
    for (int i = 0; i < 3; ++i) n.UpdateResources();
    ASSERT_TRUE(n.Stop());
  }
  EXPECT_THAT(captured.Entries(), IsEmpty());

  auto cluster = std::make_shared<FakeCluster>();
  cluster->SetFail(true);
  Notifier n(nullptr, cluster);
  ASSERT_TRUE(n.Start());
  n.UpdateResources();
  ASSERT_TRUE(cluster->WaitCalls(1));
  cluster->Release(1);
  // The next request announces again.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (cluster->Calls() < 2 && std::chrono::steady_clock::now() < deadline) {
    n.UpdateResources();
    cluster->WaitCalls(2, 10ms);
  }
  ASSERT_EQ(cluster->Calls(), 2);
  cluster->SetFail(false);
  cluster->OpenAll();
  ASSERT_TRUE(n.Stop());
  (void)logger::Sync();
  captured.Restore();

  const auto entries = captured.Entries();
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
