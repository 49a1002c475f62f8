// The node's leases and resources without the rest of the service: the containers are a
// stand-in that lets each go when the test says.
#include "internal/app/vuzuvivoz/leases.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "internal/pkg/grpc/server.h"
#include "internal/pkg/logger/logger.h"
#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"
#include "tests/support/node_fixture.h"
#include "tests/support/sysfs_fixture.h"
#include "tests/support/testing.h"

namespace ow::vuzuvivoz {
namespace {

using namespace std::chrono_literals;
using namespace ::ow::vuzuvivoz::node_fixture;
using google::protobuf::util::MessageDifferencer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The containers of the leases: each stop asked for is a task of its own whose container goes
// at once, or, while held, once the test lets it go.
class StandInContainers {
 public:
  // A std::thread still joinable when destroyed ends the program, so the tasks are joined first,
  // even when a test returns early while holding.
  ~StandInContainers() { Finish(); }

  // The returned function keeps `this`, so this object must outlive the leases that were given it.
  ContainerStopper Stopper() {
    return [this](const std::vector<lease::Lease>& leases, bool single, ContainerEnd then) {
      for (const lease::Lease& l : leases) {
        // With `single` set the groups are passed over, with it clear the plain leases: two calls
        // with the same list cover each lease once.
        if (l.IsGroup == single) continue;
        std::lock_guard lock(mu_);
        asked_.push_back(l.ID);
        // The lease and `then` are copied into the task, because the caller's references may be
        // gone before a held container is let go.
        tasks_.emplace_back([this, l, then] {
          {
            std::unique_lock lock(mu_);
            // The lock ends with this block: `then` runs without mu_, so other stops and Asked can
            // go on while resources are given back.
            cv_.wait(lock, [this] { return !held_; });
          }
          if (then) then(l, {});
        });
      }
    };
  }
  // Holds the tasks that have not yet passed their wait; one already past it still ends.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void LetGo() {
    std::lock_guard lock(mu_);
    held_ = false;
    // All held tasks wait on this one condition, so each of them has to be woken.
    cv_.notify_all();
  }
  // The leases whose containers were asked to stop, in order.
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // Lets every container go and waits for the tasks asked for so far.
  void Finish() {
    LetGo();
    std::vector<std::thread> tasks;
    {
      // The threads are taken out under the lock but joined without it: a task needs mu_ to get
      // past its wait, and joining with the lock held would block both for good.
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (std::thread& t : tasks) t.join();
  }

 private:
  // Guards the three fields below, which the lease code's threads, the stop tasks and the test all
  // touch.
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::vector<std::string> asked_;
  std::vector<std::thread> tasks_;
};

struct Node : LeaseCallHelpers<Node> {
  explicit Node(bool standalone = false, resource::fixture::TopologySpec topology = SmallNode(),
                DeviceTable devices = SmallDevices())
      : sysfs(topology) {
    (void)logger::Initialize(true);
    LeasesOptions options;
    options.standalone = standalone;
    options.sysfs_root = sysfs.Root();
    // A list that is not empty keeps New from turning to the host's own loaders; in standalone
    // mode New ignores it.
    options.device_loaders = {std::make_shared<TableLoader>(std::move(devices))};
    // Called from the lease manager's side while a test may be moving the time, hence the atomic.
    options.clock = [this] { return now.load(); };
    options.stop_containers = containers.Stopper();
    auto made = Leases::New(std::move(options));
    if (!made) {
      // ASSERT macros return from the function and cannot be used in a constructor, so the failure
      // is recorded and `leases` left null.
      ADD_FAILURE() << made.error().Text();
      return;
    }
    leases = std::move(*made);
  }
  // The stop tasks give resources back: they end before the leases go.
  ~Node() {
    // Expiry ends first so that it asks for no further stops; Finish then joins the tasks there
    // are, while the Leases they call back into still exists.
    if (leases != nullptr) leases->EndExpiry();
    containers.Finish();
  }

  resource::Manager& Resources() { return *leases->Resources(); }
  // A lease's resources come back once its container's stop task has ended.
  void Settle() { containers.Finish(); }
  // As the agent stops in cluster mode.
  Result<> Stop() {
    // Same order as the agent: the leases are handed over, their containers go, and the notifier
    // ends last because a release may still wake it.
    leases->Stop();
    containers.Finish();
    leases->StopNotifier();
    return {};
  }

  Leases& LeaseTarget() { return *leases; }

  resource::fixture::SysfsFixture sysfs;
  // Moves only when a test adds to it, so leases expire exactly when the test wants.
  std::atomic<int64_t> now{1'700'000'000};
  ContextPtr ctx = Context::Background();
  StandInContainers containers;
  // Declared last and so destroyed first: the clock, the containers and the topology it was built
  // on are still there at that time.
  std::unique_ptr<Leases> leases;
};

// The lease calls over gRPC, as the service passes them on.
class LeaseServer final : public api::UnimplementedVuzuvivozServiceServer {
 public:
  explicit LeaseServer(Leases& leases) : leases_(leases) {}
  Result<void> LeaseGrant(const ContextPtr& ctx, const gen::LeaseGrantRequest& request,
                          gen::LeaseIDResponse& reply) override {
    return leases_.LeaseGrant(ctx, request, reply);
  }
  Result<void> LeaseRevoke(const ContextPtr& ctx, const gen::LeaseIDRequest& request,
                           gen::LeaseIDResponse& reply) override {
    return leases_.LeaseRevoke(ctx, request, reply);
  }

 private:
  // Borrowed: the Leases must outlive the server that calls through this.
  Leases& leases_;
};

TEST(Leases, StandaloneHasNoNotifierAndNoDevices) {
  Node n(true);
  ASSERT_NE(n.leases, nullptr);
  EXPECT_FALSE(n.leases->Announces());
  // Node hands over the same device table in both modes, so an empty report shows that New dropped
  // the loaders.
  EXPECT_THAT(n.Show().total().devices(), IsEmpty());
  Node cluster_mode;
  EXPECT_TRUE(cluster_mode.leases->Announces());
  EXPECT_EQ(cluster_mode.Show().total().devices().size(), 2u);
}

TEST(LeaseCalls, GrantShowListRevoke) {
  Node n;
  ASSERT_NE(n.leases, nullptr);
  // The free resources before any grant, compared with those after the revoke to show that nothing
  // leaked.
  const auto idle = n.Show();
  const gen::Resource res = Res(2, 64 * kMiB, {{kGpu, 1}});
  auto id = n.Grant(Request(60, res));
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_TRUE(IsUUIDv4(*id)) << *id;

  auto shown = n.ShowLease(*id);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->id(), *id);
  EXPECT_EQ(shown->ttl(), 60);
  EXPECT_TRUE(MessageDifferencer::Equals(shown->resource(), res));
  EXPECT_EQ(shown->group_case(), gen::LeaseShowResponse::GROUP_NOT_SET);
  EXPECT_THAT(n.ListIds(), ElementsAre(*id));

  const auto held = n.Show();
  // Two of the node's eight cores are held, which leaves 6; below, one kGpu is held and 2 stay
  // free.
  EXPECT_EQ(held.free().cpu().cores(), 6u);
  EXPECT_EQ(held.free().mem().bytes(), idle.free().mem().bytes() - 64 * kMiB);
  EXPECT_EQ(held.free().devices().at(kGpu), 2u);
  // Records what Config writes for the container, which shows the exact CPUs, memory node and
  // devices behind the counts.
  RecordingSpec spec;
  ASSERT_TRUE(n.Resources().Config(*id, &res, spec));
  EXPECT_EQ(spec.cpus_, "0-1");
  EXPECT_EQ(spec.mems_, "0");
  EXPECT_EQ(spec.limit_, int64_t{64 * kMiB});
  EXPECT_THAT(spec.devices_, ElementsAre(std::string(kGpu) + "/0"));

  auto revoked = n.Revoke(*id);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(*revoked, *id);
  EXPECT_THAT(n.ListIds(), IsEmpty());
  // Joins the stop task, so the comparison below cannot run ahead of it.
  n.Settle();
  ExpectSameFree(idle, n.Show());
  auto gone = n.ShowLease(*id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "lease not found: " + *id);
  auto again = n.Revoke(*id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "lease not found: " + *id);
}

TEST(LeaseCalls, GroupsAndMembers) {
  Node n;
  ASSERT_NE(n.leases, nullptr);
  gen::LeaseGrantRequest group = Request(100, Res(1, kMiB));
  group.set_is_group(true);
  auto g = n.Grant(group);
  ASSERT_TRUE(g);
  // 30 of the group's 100 seconds are gone, so a member granted now can live for 70 at most.
  n.now += 30;
  std::vector<std::string> members;
  // 90 is within the group's full TTL but beyond what is left, and -1 names no time of its own:
  // both members end up with 70.
  for (int64_t ttl : {90, -1}) {
    gen::LeaseGrantRequest m = Request(ttl, Res(1, kMiB));
    m.set_group_id(*g);
    auto id = n.Grant(m);
    ASSERT_TRUE(id) << id.error().Text();
    members.push_back(*id);
  }
  // The refusal compares with the group's full TTL of 100, not with the 70 seconds left; that is
  // why 90 passed above and 120 does not.
  gen::LeaseGrantRequest too_long = Request(120);
  too_long.set_group_id(*g);
  auto refused = n.Grant(too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "lease TTL (120 sec) is greater than group lease TTL (100 sec)");
  // members[0] is itself a plain lease, so it cannot take members.
  gen::LeaseGrantRequest under_single = Request(10);
  under_single.set_group_id(members[0]);
  auto not_group = n.Grant(under_single);
  ASSERT_FALSE(not_group);
  EXPECT_EQ(not_group.error().Text(),
            "could not associate lease with " + members[0] + ": not a group lease");

  auto gs = n.ShowLease(*g);
  ASSERT_TRUE(gs);
  EXPECT_EQ(gs->group_case(), gen::LeaseShowResponse::kIsGroup);
  EXPECT_TRUE(gs->is_group());
  for (const std::string& m : members) {
    auto ms = n.ShowLease(m);
    ASSERT_TRUE(ms);
    EXPECT_EQ(ms->group_case(), gen::LeaseShowResponse::kGroupId);
    EXPECT_EQ(ms->group_id(), *g);
    EXPECT_EQ(ms->ttl(), 70);  // as given at grant
  }
  EXPECT_THAT(n.ListIds(), UnorderedElementsAre(*g, members[0], members[1]));
  // One core for the group and one for each of its two members: 8 - 3 = 5.
  EXPECT_EQ(n.Show().free().cpu().cores(), 5u);

  // A member goes alone.
  ASSERT_TRUE(n.Revoke(members[0]));
  EXPECT_THAT(n.ListIds(), UnorderedElementsAre(*g, members[1]));
  // The group takes its remaining members with it.
  auto revoked = n.Revoke(*g);
  ASSERT_TRUE(revoked);
  // The reply names the group alone, although its remaining member went with it.
  EXPECT_EQ(*revoked, *g);
  EXPECT_THAT(n.ListIds(), IsEmpty());
  n.Settle();
  EXPECT_EQ(n.Show().free().cpu().cores(), 8u);
}

// A revoked lease leaves the table at once; the call answers, and its cores come back, only
// once its container is gone. A group takes its members' containers first.
TEST(Leases, RevokeAnswersOnceTheContainersAreGone) {
  Node n;
  ASSERT_NE(n.leases, nullptr);
  const auto idle = n.Show();
  gen::LeaseGrantRequest group = Request(60, Res(1, kMiB));
  group.set_is_group(true);
  auto g = n.Grant(group);
  ASSERT_TRUE(g);
  gen::LeaseGrantRequest member = Request(60, Res(2, kMiB));
  member.set_group_id(*g);
  auto m = n.Grant(member);
  ASSERT_TRUE(m);
  // The group holds one core and the member two: 8 - 3 = 5.
  EXPECT_EQ(n.Show().free().cpu().cores(), 5u);

  n.containers.Hold();
  std::atomic<bool> answered{false};
  // Written by the revoker thread and read only after its join, so it needs no lock.
  std::optional<Result<std::string>> revoked;
  // The revoke blocks until the containers are gone, so it runs beside the test, which has to let
  // them go.
  std::thread revoker([&] {
    revoked = n.Revoke(*g);
    answered = true;
  });
  ow::testing::Eventually([&] { return n.containers.Asked().size() == 2; }, 5s, 10ms);
  // The member was granted after the group, yet its container is asked to stop first.
  EXPECT_THAT(n.containers.Asked(), ElementsAre(*m, *g));
  EXPECT_THAT(n.ListIds(), IsEmpty());
  // The table is already empty, but the cores stay taken: 5 free as before, since both containers
  // still run.
  EXPECT_EQ(n.Show().free().cpu().cores(), 5u);
  EXPECT_FALSE(answered.load());

  n.containers.LetGo();
  revoker.join();
  ASSERT_TRUE(revoked.has_value());
  ASSERT_TRUE(*revoked) << revoked->error().Text();
  EXPECT_EQ(**revoked, *g);
  ExpectSameFree(idle, n.Show());
}

// A revoke whose container does not go in time ends with the call's deadline; the resources
// come back once it does.
TEST(Leases, RevokeEndsAtTheCallsDeadline) {
  Node n;
  ASSERT_NE(n.leases, nullptr);
  const auto idle = n.Show();
  auto id = n.Grant(Request(60, Res(1, kMiB)));
  ASSERT_TRUE(id);
  n.containers.Hold();
  // The container is held throughout the call, so the 100 ms deadline is what ends it.
  auto [call, cancel] = Context::Background()->WithTimeout(100ms);
  auto revoked = n.Revoke(*id, call);
  cancel();
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().Text(), "context deadline exceeded");
  EXPECT_THAT(n.ListIds(), IsEmpty());
  // The lease is off the list while its core is still held: 8 - 1 = 7.
  EXPECT_EQ(n.Show().free().cpu().cores(), 7u);
  n.containers.LetGo();
  // No call waits for this release any more; it happens in the stop task, so the test polls for
  // it.
  ow::testing::Eventually([&] { return n.Show().free().cpu().cores() == 8u; }, 5s, 10ms);
  ExpectSameFree(idle, n.Show());
}

// One expiry pass asks for the plain leases' containers first, then the groups'.
TEST(Leases, ExpiryStopsPlainLeasesBeforeGroups) {
  Node n;
  ASSERT_NE(n.leases, nullptr);
  // New starts the ticks but not expiry; without this the leases would stay however far the clock
  // moved.
  ASSERT_TRUE(n.leases->Start());
  const auto idle = n.Show();
  gen::LeaseGrantRequest group = Request(10, Res(1, kMiB));
  group.set_is_group(true);
  auto g = n.Grant(group);
  ASSERT_TRUE(g);
  auto plain = n.Grant(Request(10, Res(1, kMiB)));
  ASSERT_TRUE(plain);
  // Held before the time moves, so the cores can be counted while both leases have expired and
  // neither container is gone.
  n.containers.Hold();
  // Reaches the TTL of both leases at once. The ticks themselves run in real time, one a second,
  // which the wait below allows for.
  n.now += 10;
  ow::testing::Eventually([&] { return n.containers.Asked().size() == 2; }, 5s, 10ms);
  // The group was granted first, so this order comes from the expiry pass and not from the grants.
  EXPECT_THAT(n.containers.Asked(), ElementsAre(*plain, *g));
  EXPECT_EQ(n.Show().free().cpu().cores(), 6u);
  n.containers.LetGo();
  ow::testing::Eventually([&] { return n.Show().free().cpu().cores() == 8u; }, 5s, 10ms);
  ExpectSameFree(idle, n.Show());
  ASSERT_TRUE(n.Stop());
}

// --- Concurrent clients over gRPC ----------------------------------------------

// 32 clients grant and revoke through the server for a bounded time. Each
// granted lease claims its CPUs and consumable devices in a shared table; a
// claim that finds an owner means two leases held the same CPU or device.
TEST(LeaseCalls, ConcurrentClientsNeverShare) {
  // 16 cores of two threads in two sockets of two NUMA nodes, 1 GiB per node.
  Node n(false, resource::fixture::RegularTopology({0, 1}, 2, 4, 2, 8),
         DeviceTable{{kGpu,
                      {Device{"0", 0, true}, Device{"1", 1, true}, Device{"2", 2, true},
                       Device{"3", 3, true}}},
                     {kShared, {Device{"0", -1, false}}}});
  ASSERT_NE(n.leases, nullptr);
  ASSERT_TRUE(n.leases->Start());
  // Taken before any client runs, as the state to which everything must return.
  const auto start = n.Show();

  grpcchain::Server server(grpcchain::ServerOptions{});
  LeaseServer lease_server(*n.leases);
  api::RegisterVuzuvivozServiceServer(server, &lease_server);
  // Port 0 has the system choose a free port, which Port() then tells.
  ASSERT_TRUE(server.ListenAndServe("127.0.0.1:0"));
  const std::string target = "127.0.0.1:" + std::to_string(server.Port());

  constexpr int kClients = 32;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  std::mutex owners_mu;
  std::map<std::string, int> owners;  // "cpu N" or "<device>" -> client
  std::atomic<int> violations{0}, granted{0}, refused{0}, failures{0};

  auto client = [&](int index) {
    auto stub = gen::VuzuvivozService::NewStub(
        grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
    // A fixed seed for each client gives it its own repeatable run of choices; how the clients
    // interleave still varies.
    std::mt19937 rng(77 + index);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    struct Held {
      std::string id;
      std::vector<std::string> claims;
    };
    std::vector<Held> held;
    auto revoke = [&](std::size_t i) {
      Held h = std::move(held[i]);
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
      {
        // The claims go before the call is made. The server may hand the CPUs to another client
        // before this reply arrives, and that client would then find a stale owner and count a
        // false violation.
        std::lock_guard lock(owners_mu);
        for (const auto& c : h.claims) owners.erase(c);
      }
      // A gRPC client context serves one call, so each call makes its own; the deadline keeps a
      // stuck call from hanging the test.
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 10s);
      gen::LeaseIDRequest req;
      req.set_id(h.id);
      gen::LeaseIDResponse reply;
      auto status = stub->LeaseRevoke(&ctx, req, &reply);
      if (!status.ok() || reply.id() != h.id) {
        failures.fetch_add(1);
        ADD_FAILURE() << "revoke: " << status.error_message();
      }
    };
    while (std::chrono::steady_clock::now() < deadline) {
      // A client holds three leases at most; with one or two it revokes or grants with even odds,
      // and with none it has to grant.
      if (!held.empty() && (held.size() >= 3 || pick(0, 1) == 0)) {
        revoke(static_cast<std::size_t>(pick(0, static_cast<int>(held.size()) - 1)));
        continue;
      }
      static constexpr gen::CpuAffinity kAffinities[] = {
          gen::CPU_AFFINITY_UNSPECIFIED, gen::CPU_AFFINITY_NUMA, gen::CPU_AFFINITY_SOCKET,
          gen::CPU_AFFINITY_CORE};
      std::map<std::string, uint32_t> devices;
      // Asks for one or two of the four kGpu devices, or leaves the entry out when the draw is 0.
      if (int c = pick(0, 2); c > 0) devices[kGpu] = static_cast<uint32_t>(c);
      if (pick(0, 3) == 0) devices[kShared] = 1;
      // One to four cores and 16 to 128 MiB. With 32 clients on 16 cores many requests cannot be
      // met, and a refusal is an expected outcome here.
      const gen::Resource res =
          Res(static_cast<uint32_t>(pick(1, 4)), static_cast<uint64_t>(pick(1, 8)) * 16 * kMiB,
              devices, kAffinities[pick(0, 3)], pick(0, 1) == 0);
      gen::LeaseGrantRequest req = Request(60, res);
      req.set_dry_run(pick(0, 9) == 0);
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 10s);
      gen::LeaseIDResponse reply;
      auto status = stub->LeaseGrant(&ctx, req, &reply);
      if (!status.ok()) {
        refused.fetch_add(1);
        continue;
      }
      // A dry run leaves no lease behind, so there is nothing to claim or to revoke.
      if (req.dry_run()) continue;
      granted.fetch_add(1);
      RecordingSpec spec;
      // Asks the resource manager directly, beside the server, which CPUs and devices the new
      // lease got.
      if (auto configured = n.Resources().Config(reply.id(), &res, spec); !configured) {
        violations.fetch_add(1);
        ADD_FAILURE() << configured.error().Text();
        continue;
      }
      Held h{reply.id(), {}};
      auto cpus = resource::ParseUintList(spec.cpus_.value_or(""));
      if (!cpus) {
        violations.fetch_add(1);
        continue;
      }
      // The CPU list is spread into single claims: "0-1" becomes "cpu 0" and "cpu 1", so a partial
      // overlap is caught too.
      for (uint64_t cpu : *cpus) h.claims.push_back("cpu " + std::to_string(cpu));
      for (const auto& d : spec.devices_) {
        if (d.starts_with(kGpu)) h.claims.push_back(d);  // shared devices may be held by many
      }
      {
        std::lock_guard lock(owners_mu);
        for (const auto& c : h.claims) {
          // emplace leaves an existing entry alone and reports false, which means another lease
          // still claims the same CPU or device.
          if (!owners.emplace(c, index).second) {
            violations.fetch_add(1);
            ADD_FAILURE() << c << " held by two leases";
          }
        }
      }
      held.push_back(std::move(h));
    }
    while (!held.empty()) revoke(held.size() - 1);
  };

  {
    // jthread joins when destroyed, so this block ends once all clients have revoked what they
    // hold, and the server stops after that.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) clients.emplace_back(client, i);
  }
  server.GracefulStop();

  RecordProperty("granted", granted.load());
  RecordProperty("refused", refused.load());
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  // The run must have had real contention to prove anything: more grants than clients, and at
  // least one refusal.
  EXPECT_GT(granted.load(), kClients);
  EXPECT_GT(refused.load(), 0);
  EXPECT_THAT(n.ListIds(), IsEmpty());
  // A revoked lease's resources come back on the lease manager's thread, a moment after the
  // call: the last revokes' are waited for.
  ow::testing::Eventually([&] { return MessageDifferencer::Equals(start.free(), n.Show().free()); },
                          10s, 10ms);
  ExpectSameFree(start, n.Show());
  // Expiry was started above, so the agent's stop is run through as well.
  ASSERT_TRUE(n.Stop());
}

}  // namespace
}  // namespace ow::vuzuvivoz
