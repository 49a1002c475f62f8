// Test support: a gossip member that records the announcements and departures asked of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/pkg/cluster/cluster.h"

namespace ow::cluster::testing {

// UpdateNode flips the update flag and returns; after Hold it waits until the test releases
// that call. Leave fails with the error set, if any.
class FakeCluster final : public Cluster {
 public:
  Result<int> Join(const std::vector<std::string>&) override { return 0; }
  Result<void> Leave() override {
    std::lock_guard lock(mu_);
    ++leaves_;
    if (leave_error_) return Fail(*leave_error_);
    return {};
  }
  Result<void> UpdateNode(std::chrono::nanoseconds timeout) override {
    std::unique_lock lock(mu_);
    const int call = ++updates_;
    flag_ = !flag_;
    timeouts_.push_back(timeout);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_ || released_ >= call; });
    if (update_fails_) return Fail("announce failed");
    return {};
  }
  std::vector<lib::memberlist::Node> AllNodes() const override { return {}; }
  std::vector<std::string> Nodes(NodeType) const override { return {}; }
  int NumNodes() const override { return 1; }
  Result<std::vector<uint8_t>> LocalState() const override { return std::vector<uint8_t>{}; }
  Result<std::vector<uint8_t>> PeerState() const override { return std::vector<uint8_t>{}; }

  // From now on each UpdateNode waits until Release lets its number through.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  // Lets the held calls up to number `n` return.
  void Release(int n) {
    std::lock_guard lock(mu_);
    released_ = n;
    cv_.notify_all();
  }
  // Lets every call through, now and later.
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void SetUpdateFails(bool fails) {
    std::lock_guard lock(mu_);
    update_fails_ = fails;
  }
  void SetLeaveError(Error error) {
    std::lock_guard lock(mu_);
    leave_error_ = std::move(error);
  }

  // Waits until UpdateNode has been entered `n` times.
  bool WaitUpdates(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return updates_ >= n; });
  }
  int Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }
  int Leaves() {
    std::lock_guard lock(mu_);
    return leaves_;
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
  int updates_ = 0;
  int leaves_ = 0;
  int released_ = 0;
  bool held_ = false;
  bool update_fails_ = false;
  bool flag_ = false;
  std::optional<Error> leave_error_;
  std::vector<std::chrono::nanoseconds> timeouts_;
};

}  // namespace ow::cluster::testing
