// The lease manager: the node's table of active leases, kept in memory. It
// checks every grant against the lease rules (time to live, group membership),
// removes leases whose time is up once a second, and tells one collector about
// every change. What a lease means for cores, memory, devices and containers is
// the collector's business, not the manager's.
//
// Lock order in the agent: lease table, then resource manager, then device
// manager. OnLeaseGrant and OnLeaseRevoke run with the table locked and must
// not call back into the manager; OnLeaseExpire and OnLeaseStop run unlocked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "pkg/api/v1/vuzuvivoz.pb.h"

namespace ow::lease {

// One lease: the node's promise of resources to one caller for a time.
struct Lease {
  // A version-4 UUID when granted over the API; also the identifier of the
  // container made for the lease.
  std::string ID;
  // Seconds: negative never expires, 0 is never granted, positive counts from CreatedAt.
  int64_t TTL = 0;
  // What the lease asks of the node; may be absent. Shared by copies, never changed.
  std::shared_ptr<const orbweave::api::v1::Resource> Resource;
  // The group lease this lease belongs to; empty for none.
  std::string GroupID;
  // Other leases may join this one.
  bool IsGroup = false;
  // Whole Unix seconds, set by Grant.
  int64_t CreatedAt = 0;
};

// Whoever owns the consequences of lease changes.
class Collector {
 public:
  virtual ~Collector() = default;
  // The leases an expiry pass removed; no lock held.
  virtual void OnLeaseExpire(std::vector<Lease> leases) = 0;
  // During Grant, table locked; an error refuses the grant.
  virtual Result<> OnLeaseGrant(const Lease& lease, bool dry_run) = 0;
  // During Revoke, table locked, the lease already removed.
  virtual Result<> OnLeaseRevoke(const Lease& lease) = 0;
  // During Stop, with copies of every active lease; no lock held.
  virtual void OnLeaseStop(std::vector<Lease> leases) = 0;
};

// How the rest of the agent uses the lease manager.
class Lessor {
 public:
  virtual ~Lessor() = default;
  // Whether Start has run.
  virtual bool Enabled() = 0;
  // Validates the lease and records it (unless a dry run). Sets the lease's
  // CreatedAt and, for a member of a group with a positive TTL, its TTL, also
  // on a dry run and on a refusal. The recorded lease is the caller's object
  // itself, which must not be changed afterwards.
  virtual Result<> Grant(const std::shared_ptr<Lease>& lease, bool dry_run) = 0;
  // Copies of every active lease, in no fixed order.
  virtual std::vector<Lease> List() = 0;
  // Removes the lease and tells the collector; group members stay.
  virtual Result<> Revoke(std::string_view id) = 0;
  // A copy of one lease.
  virtual Result<Lease> Show(std::string_view id) = 0;
  // Enables the manager and starts the expiry loop (once).
  virtual void Start() = 0;
  // Ends the expiry loop and hands every active lease to the collector. Called once.
  virtual void Stop() = 0;
};

// The current time in whole Unix seconds.
using SecondsClock = std::function<int64_t()>;
int64_t UnixSeconds();

class Manager final : public Lessor {
 public:
  // An empty table (leases do not survive a restart). The one-second ticks
  // start now. `collector` may be null; it must outlive the manager. `now`
  // reads the clock for grants and expiry passes (UnixSeconds when empty).
  explicit Manager(Collector* collector, SecondsClock now = {});
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  bool Enabled() override;
  Result<> Grant(const std::shared_ptr<Lease>& lease, bool dry_run) override;
  std::vector<Lease> List() override;
  Result<> Revoke(std::string_view id) override;
  Result<Lease> Show(std::string_view id) override;
  void Start() override;
  void Stop() override;

 private:
  using TickClock = std::chrono::steady_clock;

  // The expiry loop.
  void reaper(std::stop_token stop);
  // One pass: removes the leases whose time is up and returns them.
  std::vector<Lease> expire(int64_t now);
  // Waits for the next tick as a one-second ticker with a one-tick buffer
  // delivers it; false when stopped.
  bool nextTick(std::stop_token& stop);

  std::map<std::string, std::shared_ptr<Lease>, std::less<>> active_;
  std::shared_mutex mutex_;
  Collector* collector_;
  SecondsClock now_;
  bool enabled_ = false;

  // The tick source: ticks at ticker_start_ + n seconds, n >= 1.
  const TickClock::time_point ticker_start_;
  TickClock::time_point last_received_;
  std::mutex tick_mutex_;
  std::condition_variable_any tick_cv_;
  bool stopped_ = false;
  std::jthread reaper_;
};

}  // namespace ow::lease
