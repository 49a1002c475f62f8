/*
 * Drives a lease Manager through Grant, Show, List, Revoke, Start and Stop, and checks its answers
 * against what a recording collector saw. Most tests build a FakeClock, then a collector, then the
 * manager, so that the manager is destroyed first and never outlives what it points to. Granting
 * and revoking are checked directly on the test thread. Expiry comes from another thread once
 * Start has been called, so those tests advance the clock by hand and block until the collector
 * reports the callback.
 */
#include "internal/pkg/lease/lease.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testing.h"

namespace ow::lease {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Records every callback; OnLeaseGrant and OnLeaseRevoke fail on demand.
class RecordingCollector final : public Collector {
 public:
  // Holds plain copies taken during the call, so a later change to the lease cannot alter what the
  // test compares.
  struct Grant {
    std::string id;
    bool dry_run;
    int64_t ttl;
  };

  void OnLeaseExpire(std::vector<Lease> leases) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    for (const Lease& l : leases) ids.push_back(l.ID);
    // Sorting lets a test name the leases of one pass in a fixed order, whatever order the manager
    // handed them over in.
    std::sort(ids.begin(), ids.end());
    expired_.push_back(ids);
    // Pushed under the same lock as the identifiers, so index i of both vectors belongs to the
    // same callback and a waiter woken by the first finds the second filled too.
    expired_at_.push_back(std::chrono::steady_clock::now());
    cv_.notify_all();
  }
  Result<> OnLeaseGrant(const Lease& lease, bool dry_run) override {
    std::lock_guard lock(mu_);
    // Recorded before the error is looked at, so Grants() counts refused requests as well as
    // accepted ones.
    grants_.push_back({lease.ID, dry_run, lease.TTL});
    if (grant_error_) return Fail(*grant_error_);
    return {};
  }
  Result<> OnLeaseRevoke(const Lease& lease) override {
    std::lock_guard lock(mu_);
    // As with grants, the call is noted even when it is about to fail; the revocation test relies
    // on finding the identifier here after an error.
    revoked_.push_back(lease.ID);
    if (revoke_error_) return Fail(*revoke_error_);
    return {};
  }
  void OnLeaseStop(std::vector<Lease> leases) override {
    std::lock_guard lock(mu_);
    for (const Lease& l : leases) stopped_.push_back(l.ID);
    // Counted apart from the identifiers, because a call with no leases would leave stopped_
    // unchanged.
    ++stop_calls_;
  }

  // Waits until `n` expiry callbacks came, or the deadline passed.
  bool WaitExpired(std::size_t n, std::chrono::milliseconds timeout) {
    // `n` is a running total of callbacks since construction, not of leases, so successive waits
    // pass 1, 2, 3. The predicate is tested before sleeping, so a callback that already came
    // returns true at once, and a timeout returns false.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return expired_.size() >= n; });
  }
  std::vector<std::vector<std::string>> Expired() {
    std::lock_guard lock(mu_);
    return expired_;
  }
  std::vector<std::chrono::steady_clock::time_point> ExpiredAt() {
    std::lock_guard lock(mu_);
    return expired_at_;
  }
  std::vector<Grant> Grants() {
    std::lock_guard lock(mu_);
    return grants_;
  }
  std::vector<std::string> Revoked() {
    std::lock_guard lock(mu_);
    return revoked_;
  }
  std::vector<std::string> Stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  int StopCalls() {
    std::lock_guard lock(mu_);
    return stop_calls_;
  }

  // Set by tests without taking mu_, so change these only while no other thread can be calling the
  // collector.
  std::optional<Error> grant_error_;
  std::optional<Error> revoke_error_;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> expired_;
  std::vector<std::chrono::steady_clock::time_point> expired_at_;
  std::vector<Grant> grants_;
  std::vector<std::string> revoked_;
  std::vector<std::string> stopped_;
  int stop_calls_ = 0;
};

// A clock the test sets.
struct FakeClock {
  // Atomic because the expiry thread reads it while the test thread moves it forward.
  std::atomic<int64_t> now{1'700'000'000};
  SecondsClock Fn() {
    // Captures `this`, so the FakeClock must stay in place and outlive the manager that holds the
    // function.
    return [this] { return now.load(); };
  }
};

// Returns a shared pointer because Grant writes CreatedAt, and for group members TTL, into the
// caller's object, and tests read them back through it.
std::shared_ptr<Lease> Make(std::string id, int64_t ttl, std::string group = "",
                            bool is_group = false) {
  auto l = std::make_shared<Lease>();
  l->ID = std::move(id);
  l->TTL = ttl;
  l->GroupID = std::move(group);
  l->IsGroup = is_group;
  return l;
}

std::vector<std::string> Ids(const std::vector<Lease>& leases) {
  std::vector<std::string> ids;
  for (const Lease& l : leases) ids.push_back(l.ID);
  return ids;
}

TEST(LeaseGrant, RefusalsInOrder) {
  FakeClock clock;
  RecordingCollector collector;
  Manager m(&collector, clock.Fn());
  // "a" provides the duplicate for the cases below, and "single" a lease that exists but is not a
  // group.
  ASSERT_TRUE(m.Grant(Make("a", 10), false));
  ASSERT_TRUE(m.Grant(Make("single", 10), false));

  struct Case {
    const char* name;
    std::shared_ptr<Lease> lease;
    std::string want;
  };
  // The identifier "b" can be used in several cases because a refused grant leaves it free.
  const std::vector<Case> cases = {
      // The duplicate test comes before the TTL test.
      {"duplicate with TTL 0", Make("a", 0), "lease ID a already granted"},
      {"duplicate", Make("a", 5), "lease ID a already granted"},
      {"TTL 0", Make("b", 0), "lease TTL must be either negative (for infinite) or greater than 0"},
      {"unknown group", Make("b", 5, "nope"), "lease group nope not found"},
      {"not a group", Make("b", 5, "single"),
       "could not associate lease with single: not a group lease"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = m.Grant(c.lease, false);
    ASSERT_FALSE(got);
    // The exact text is compared because it tells which rule refused the lease; a bare failure
    // would also pass if the rules ran in another order.
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // None of the refusals reached the collector or the table.
  EXPECT_EQ(collector.Grants().size(), 2u);
  EXPECT_THAT(Ids(m.List()), UnorderedElementsAre("a", "single"));
}

TEST(LeaseGrant, RecordsTheCallersLeaseWithItsCreationTime) {
  FakeClock clock;
  RecordingCollector collector;
  Manager m(&collector, clock.Fn());
  auto resource = std::make_shared<orbweave::api::v1::Resource>();
  resource->mutable_cpu()->set_cores(2);
  auto l = Make("a", -1);
  l->Resource = resource;
  ASSERT_TRUE(m.Grant(l, false));
  EXPECT_EQ(l->CreatedAt, clock.now.load());
  auto shown = m.Show("a");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->ID, "a");
  EXPECT_EQ(shown->TTL, -1);
  EXPECT_EQ(shown->CreatedAt, clock.now.load());
  // Must stop the test on null, since the next line dereferences the pointer.
  ASSERT_NE(shown->Resource, nullptr);
  EXPECT_EQ(shown->Resource->cpu().cores(), 2u);
  // Show and List hand out copies.
  shown->TTL = 99;
  EXPECT_EQ(m.Show("a")->TTL, -1);
  auto listed = m.List();
  ASSERT_EQ(listed.size(), 1u);
  listed[0].GroupID = "x";
  EXPECT_EQ(m.Show("a")->GroupID, "");
}

TEST(LeaseGrant, DryRunRecordsNothingAndRepeats) {
  FakeClock clock;
  RecordingCollector collector;
  Manager m(&collector, clock.Fn());
  // The second round uses the same identifier: had the first dry run claimed it, this grant would
  // fail as a duplicate.
  for (int i = 0; i < 2; ++i) {
    auto l = Make("d", 30);
    ASSERT_TRUE(m.Grant(l, true));
    EXPECT_EQ(l->CreatedAt, clock.now.load());
  }
  EXPECT_THAT(m.List(), IsEmpty());
  // A dry run still asks the collector, with the flag set, so that it can judge the request.
  auto grants = collector.Grants();
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_TRUE(grants[0].dry_run);
  EXPECT_TRUE(grants[1].dry_run);
  auto shown = m.Show("d");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().Text(), "lease not found: d");
}

TEST(LeaseGrant, CollectorRefusalIsReturnedUnchangedAndRecordsNothing) {
  FakeClock clock;
  RecordingCollector collector;
  collector.grant_error_ = Error("node doesn't have enough free CPU core for the request");
  Manager m(&collector, clock.Fn());
  auto l = Make("a", 10);
  auto got = m.Grant(l, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "node doesn't have enough free CPU core for the request");
  EXPECT_EQ(l->CreatedAt, clock.now.load());  // changed even on a refusal
  EXPECT_THAT(m.List(), IsEmpty());
  // The identifier is free again.
  collector.grant_error_.reset();
  EXPECT_TRUE(m.Grant(Make("a", 10), false));
}

TEST(LeaseGrant, WithoutCollector) {
  // With no collector, Grant, Revoke and Stop must each skip their callback instead of calling
  // through a null pointer.
  Manager m(nullptr);
  ASSERT_TRUE(m.Grant(Make("a", 10), false));
  EXPECT_TRUE(m.Revoke("a"));
  m.Stop();
}

TEST(LeaseGrant, MembersEndWithTheirGroup) {
  struct Case {
    const char* name;
    int64_t group_ttl;
    int64_t member_ttl;
    std::optional<int64_t> want_ttl;  // nullopt: refused
    std::string want_error;
  };
  // The group is 30 seconds old when the member arrives, so a group TTL of 100 leaves 100 - 30 =
  // 70. An accepted member gets those 70 whether it asked for 90, 100 or -1. The upper limit is
  // the group's full TTL, not the remainder: 100 passes though just 70 are left, while 120 is
  // refused. A group with TTL -1 has no end, so the member keeps its own value.
  const std::vector<Case> cases = {
      {"shorter", 100, 90, 70, ""},
      {"never", 100, -1, 70, ""},
      {"equal to the group's full TTL", 100, 100, 70, ""},
      {"longer than the group", 100, 120, std::nullopt,
       "lease TTL (120 sec) is greater than group lease TTL (100 sec)"},
      {"never-expiring group keeps a positive TTL", -1, 90, 90, ""},
      {"never-expiring group keeps a negative TTL", -1, -1, -1, ""},
      {"never-expiring group, longer member", -1, 100000, 100000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RecordingCollector collector;
    Manager m(&collector, clock.Fn());
    ASSERT_TRUE(m.Grant(Make("g", c.group_ttl, "", true), false));
    // Without this step the remaining time would equal the full TTL, and the two could not be told
    // apart.
    clock.now += 30;
    auto member = Make("m", c.member_ttl, "g");
    auto got = m.Grant(member, false);
    if (!c.want_ttl) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want_error);
      EXPECT_FALSE(m.Show("m"));
      // Leaves the refused case here, since the ASSERT_TRUE below would end the whole test.
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(member->TTL, *c.want_ttl);
    EXPECT_EQ(m.Show("m")->TTL, *c.want_ttl);
    // The collector sees the rewritten TTL.
    EXPECT_EQ(collector.Grants().back().ttl, *c.want_ttl);
  }
}

// A member asked for while its group's time is already up (before the next
// pass removed the group) would be granted dead, or with a negative TTL for ever.
TEST(LeaseGrant, MemberOfAGroupWhoseTimeIsUpIsRefused) {
  // Covers both sides of the edge for a TTL of 10: after 10 seconds 0 are left, after 11 the
  // remainder is -1. Start is not called, so no pass can remove the group first and turn the error
  // into "not found".
  for (int64_t late : {10, 11}) {
    FakeClock clock;
    RecordingCollector collector;
    Manager m(&collector, clock.Fn());
    ASSERT_TRUE(m.Grant(Make("g", 10, "", true), false));
    clock.now += late;
    auto got = m.Grant(Make("m", -1, "g"), false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "lease group g expired");
    // Just the group's own grant is counted: the member is refused before the collector is asked.
    EXPECT_EQ(collector.Grants().size(), 1u);
  }
}

TEST(LeaseRevoke, RemovesThenTellsTheCollector) {
  FakeClock clock;
  RecordingCollector collector;
  Manager m(&collector, clock.Fn());
  auto missing = m.Revoke("x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "lease not found: x");
  // An unknown identifier must not reach the collector.
  EXPECT_THAT(collector.Revoked(), IsEmpty());

  ASSERT_TRUE(m.Grant(Make("a", 10), false));
  // Set after the grant, so that the failure comes from the callback of a lease that exists.
  collector.revoke_error_ = Error("callback failed");
  auto got = m.Revoke("a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "callback failed");
  EXPECT_THAT(collector.Revoked(), ElementsAre("a"));
  EXPECT_FALSE(m.Show("a"));  // removed all the same
}

TEST(LeaseRevoke, GroupRevocationLeavesMembers) {
  FakeClock clock;
  RecordingCollector collector;
  Manager m(&collector, clock.Fn());
  ASSERT_TRUE(m.Grant(Make("g", 100, "", true), false));
  ASSERT_TRUE(m.Grant(Make("m1", 50, "g"), false));
  // Membership does not tie a member's entry to the group's: revoking "g" below leaves both
  // members in the table, even the one that asked for no end of its own.
  ASSERT_TRUE(m.Grant(Make("m2", -1, "g"), false));
  ASSERT_TRUE(m.Revoke("g"));
  EXPECT_THAT(Ids(m.List()), UnorderedElementsAre("m1", "m2"));
  EXPECT_THAT(collector.Revoked(), ElementsAre("g"));
}

// Timeline in seconds from the first grant: "short" is granted at 5 and ends at 8, the group and
// its members end at 100, "long" ends at 200, and "forever" has no end. The clock is moved to 7,
// 8, 100 and then far beyond. Each due step waits for its callback before the next move; otherwise
// a single pass could collect leases that belong to different steps.
TEST(LeaseExpiry, PassesRemoveLeasesWhoseTimeIsUp) {
  FakeClock clock;
  RecordingCollector collector;
  Manager m(&collector, clock.Fn());
  EXPECT_FALSE(m.Enabled());
  ASSERT_TRUE(m.Grant(Make("forever", -1), false));
  ASSERT_TRUE(m.Grant(Make("g", 100, "", true), false));
  ASSERT_TRUE(m.Grant(Make("m", 90, "g"), false));  // TTL 100
  ASSERT_TRUE(m.Grant(Make("long", 200), false));
  clock.now += 5;
  ASSERT_TRUE(m.Grant(Make("m-late", -1, "g"), false));  // TTL 95
  ASSERT_TRUE(m.Grant(Make("short", 3), false));
  m.Start();
  m.Start();  // a second Start does nothing
  EXPECT_TRUE(m.Enabled());

  // Not yet due.
  clock.now += 2;
  // The fake clock stands at 7, one second short of the first end. The wait spends real time,
  // giving an early expiry the chance to show itself.
  EXPECT_FALSE(collector.WaitExpired(1, 2500ms));
  // At 8 exactly the TTL of 3 has run out (5 + 3), which is enough: a lease ends when its time is
  // reached, not a second later.
  clock.now += 1;
  ASSERT_TRUE(collector.WaitExpired(1, 5s));
  // The group and all its members end in one pass.
  clock.now += 92;
  ASSERT_TRUE(collector.WaitExpired(2, 5s));
  // Far in the future only the never-expiring lease is left.
  clock.now += 1'000'000'000;
  ASSERT_TRUE(collector.WaitExpired(3, 5s));
  // Stopping before the results are read means no further pass can change them during the
  // comparison.
  m.Stop();
  EXPECT_THAT(
      collector.Expired(),
      ElementsAre(ElementsAre("short"), ElementsAre("g", "m", "m-late"), ElementsAre("long")));
  EXPECT_THAT(Ids(m.List()), ElementsAre("forever"));
  EXPECT_THAT(collector.Stopped(), ElementsAre("forever"));
  EXPECT_TRUE(m.Enabled());  // Stop leaves it set
}

// On the system clock: never before its TTL is nearly up. How soon after it is checked on the
// test's clock above, which a loaded machine cannot delay.
TEST(LeaseExpiry, OnTheSystemClockNotBeforeItsTTL) {
  RecordingCollector collector;
  Manager m(&collector);
  m.Start();
  for (int64_t ttl : {1, 2}) {
    // Taken before the grant, so the wait below is for one callback more than those already seen
    // and cannot be satisfied by the previous lease.
    const std::size_t seen = collector.Expired().size();
    // Read before Grant, so the measured span includes the grant itself and cannot come out too
    // short.
    const auto granted = std::chrono::steady_clock::now();
    ASSERT_TRUE(m.Grant(Make("t" + std::to_string(ttl), ttl), false));
    ASSERT_TRUE(collector.WaitExpired(seen + 1, std::chrono::seconds(ttl + 10)));
    // The lower bound is one second under the TTL because lease times count whole seconds. A lease
    // with TTL 2 granted late within a second may end little more than one real second later.
    EXPECT_GE(collector.ExpiredAt().back() - granted, std::chrono::seconds(ttl - 1)) << ttl;
  }
  m.Stop();
}

TEST(LeaseStop, HandsEveryLeaseOverAndEndsExpiry) {
  FakeClock clock;
  RecordingCollector collector;
  Manager m(&collector, clock.Fn());
  ASSERT_TRUE(m.Grant(Make("g", 10, "", true), false));
  ASSERT_TRUE(m.Grant(Make("m", 10, "g"), false));
  ASSERT_TRUE(m.Grant(Make("s", 10), false));
  // The clock has not moved since the grants, so nothing is due and all three leases are still
  // there for Stop to hand over.
  m.Start();
  m.Stop();
  EXPECT_EQ(collector.StopCalls(), 1);
  EXPECT_THAT(collector.Stopped(), UnorderedElementsAre("g", "m", "s"));
  // No pass runs after Stop, however late it gets.
  clock.now += 1000;
  // All three are long past their TTL of 10 by now, so a pass that still ran would report them
  // within this wait.
  EXPECT_FALSE(collector.WaitExpired(1, 2500ms));
  // Stop passes the leases to the collector but does not empty the table.
  EXPECT_EQ(m.List().size(), 3u);
  // The table keeps working.
  EXPECT_TRUE(m.Revoke("s"));
}

// Stop waits for a pass whose callback is still running.
TEST(LeaseStop, WaitsForAPassUnderWay) {
  class SlowCollector final : public Collector {
   public:
    void OnLeaseExpire(std::vector<Lease>) override {
      entered.store(true);
      // Holds the callback open long enough for Stop to be called in the middle of it. If Stop did
      // not wait, OnLeaseStop would run during this sleep and find `left` still false.
      std::this_thread::sleep_for(300ms);  // a slow consumer, not synchronisation
      left.store(true);
    }
    Result<> OnLeaseGrant(const Lease&, bool) override { return {}; }
    Result<> OnLeaseRevoke(const Lease&) override { return {}; }
    void OnLeaseStop(std::vector<Lease>) override { stop_saw_left = left.load(); }
    std::atomic<bool> entered{false}, left{false};
    bool stop_saw_left = false;
  } collector;
  FakeClock clock;
  Manager m(&collector, clock.Fn());
  ASSERT_TRUE(m.Grant(Make("a", 1), false));
  // Makes the lease due before Start, so a pass has something to report right away.
  clock.now += 1;
  m.Start();
  ::ow::testing::Eventually([&] { return collector.entered.load(); }, 5s, 0ms);
  // Stop proves nothing unless the callback has already begun, so the test ends here if it has
  // not.
  ASSERT_TRUE(collector.entered.load());
  m.Stop();
  EXPECT_TRUE(collector.stop_saw_left);
}

// The expiry callback runs outside the lock and may call back into the manager.
TEST(LeaseExpiry, CallbackMayUseTheManager) {
  class ReentrantCollector final : public Collector {
   public:
    void OnLeaseExpire(std::vector<Lease> leases) override {
      // Grant needs the manager's lock, so this call would block for ever if the callback were run
      // with it held. The TTL of -1 keeps the new lease from expiring and starting another round.
      for (const Lease& l : leases) (void)manager->Grant(Make(l.ID + "-again", -1), false);
      std::lock_guard lock(mu);
      // Set after the grants, so a test that sees `done` knows they have returned.
      done = true;
      cv.notify_all();
    }
    Result<> OnLeaseGrant(const Lease&, bool) override { return {}; }
    Result<> OnLeaseRevoke(const Lease&) override { return {}; }
    void OnLeaseStop(std::vector<Lease>) override {}
    Manager* manager = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  } collector;
  FakeClock clock;
  Manager m(&collector, clock.Fn());
  // The manager needs the collector at construction, so the pointer back is filled in afterwards,
  // and before Start, when the expiry thread may begin to use it.
  collector.manager = &m;
  ASSERT_TRUE(m.Grant(Make("a", 1), false));
  clock.now += 1;
  m.Start();
  {
    std::unique_lock lock(collector.mu);
    // The predicate covers a callback that finished before the wait began, and the limit turns one
    // that never finishes into a failed assertion.
    ASSERT_TRUE(collector.cv.wait_for(lock, 5s, [&] { return collector.done; }));
  }
  m.Stop();
  EXPECT_THAT(Ids(m.List()), ElementsAre("a-again"));
}

}  // namespace
}  // namespace ow::lease
