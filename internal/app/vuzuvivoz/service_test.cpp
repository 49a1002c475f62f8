/*
 * Tests the service over a made-up node: a sysfs tree in a temporary directory, devices from a
 * table and a clock that moves only when a test moves it. Most tests build a Node, call the
 * service directly and compare answers, error texts and free resources before and after. A fake
 * cluster counts announcements and leaves, which shows when the scheduler is woken. The last test
 * goes through a real gRPC server, so that streaming calls are covered too.
 */
#include "internal/app/vuzuvivoz/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "internal/app/vuzuvivoz/service_internal.h"
#include "internal/pkg/grpc/server.h"
#include "internal/pkg/logger/logger.h"
#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"
#include "pkg/config/config.h"
#include "tests/support/cluster_testing.h"
#include "tests/support/node_fixture.h"
#include "tests/support/sysfs_fixture.h"
#include "tests/support/testing.h"

namespace ow::vuzuvivoz {
namespace {

using namespace std::chrono_literals;
using google::protobuf::util::MessageDifferencer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using namespace ::ow::vuzuvivoz::node_fixture;
using cluster::testing::FakeCluster;
using ow::testing::TempDir;

// --- Fixture -----------------------------------------------------------------

struct Node : LeaseCallHelpers<Node> {
  // The defaults give a cluster-mode node without gossip and without the TLS requirement. A failed
  // build leaves `service` null, which is why tests check it before using the node.
  explicit Node(std::vector<OptionPtr> extra = {},
                resource::fixture::TopologySpec topology = SmallNode(),
                DeviceTable devices = SmallDevices(), bool containers_need_tls = false)
      : sysfs(topology) {
    (void)logger::Initialize(true);
    // The directory comes first, so an option in `extra` could still replace it.
    std::vector<OptionPtr> options{WithDirectory(dir.Path() + "/compute")};
    for (auto& o : extra) options.push_back(std::move(o));
    Environment env;
    env.sysfs_root = sysfs.Root();
    env.device_loaders = {std::make_shared<TableLoader>(std::move(devices))};
    // The closure holds `this`, so a Node must stay where it was made.
    env.clock = [this] { return now.load(); };
    env.containers_need_tls = containers_need_tls;
    auto built = ServiceBuilder::Build(options, std::move(env));
    if (!built) {
      // A constructor cannot use the ASSERT macros, as they return from the function with a value;
      // the failure is recorded and construction just ends.
      ADD_FAILURE() << built.error().Text();
      return;
    }
    service = std::move(*built);
  }

  Service& LeaseTarget() { return *service; }

  TempDir dir;
  resource::fixture::SysfsFixture sysfs;
  // Atomic because the expiry task may read it while a test advances it. Leases expire only when a
  // test adds seconds.
  std::atomic<int64_t> now{1'700'000'000};
  ContextPtr ctx = Context::Background();
  // Declared last and so destroyed first, while the clock and directories it uses still exist.
  std::unique_ptr<Service> service;
};

// --- Construction ------------------------------------------------------------

TEST(NewService, OptionsInOrder) {
  auto cluster = std::make_shared<FakeCluster>();
  // The device file does not exist, yet construction and start succeed; the devices counted below
  // come from the table loader.
  Node n({WithStaticDevicesConfig("/nonexistent/devices.yaml"), WithGossipCluster(cluster),
          WithStandaloneMode(true), WithStandaloneMode(false)});
  ASSERT_NE(n.service, nullptr);
  EXPECT_EQ(n.service->ID(), "compute");
  // The lease store's directory below the given one, mode 0700.
  struct stat st {};
  ASSERT_EQ(::stat((n.dir.Path() + "/compute/lease").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(n.service->Ready());
  EXPECT_TRUE(n.service->Status());
  auto admitted = n.service->AuthFuncOverride(n.ctx, "/orbweave.api.v1.VuzuvivozService/LeaseList");
  ASSERT_TRUE(admitted);
  EXPECT_EQ(*admitted, n.ctx);
  // The last standalone setting counts: leases and devices are served, grants are announced
  // through the given member, and it is left at stop.
  ASSERT_TRUE(n.service->Start());
  // Two kinds of device, not two devices: the map is keyed by resource name.
  EXPECT_EQ(n.Show().total().devices().size(), 2u);
  auto granted = n.Grant(Request(60, Res(1, kMiB)));
  ASSERT_TRUE(granted) << granted.error().Text();
  // Announcements come from another thread, so the test waits for the first instead of reading the
  // count at once.
  EXPECT_TRUE(cluster->WaitUpdates(1, 5s));
  ASSERT_TRUE(n.service->Stop());
  EXPECT_EQ(cluster->Leaves(), 1);

  // The same two options the other way round leave standalone mode on, which the refused grant
  // proves.
  Node reversed({WithStandaloneMode(false), WithStandaloneMode(true)});
  ASSERT_NE(reversed.service, nullptr);
  auto refused = reversed.Grant(Request(60));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "running in standalone mode: lease grant is not supported");
}

TEST(NewService, FailingOptionEndsConstruction) {
  TempDir dir;
  auto failing = std::make_shared<Option>([](Settings&) -> Result<> { return Fail("bad option"); });
  // An empty environment is enough: the build ends before it would look at the node's topology.
  auto built = ServiceBuilder::Build({WithDirectory(dir.Path()), failing}, {});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Text(), "bad option");
  // Options are all applied before any directory is made, so a failure leaves none behind.
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/lease"));
}

TEST(NewService, LeaseStoreFailure) {
  TempDir dir;
  // A regular file in the middle of a path makes a lookup through it fail with "not a directory".
  const std::string file = dir.Path() + "/file";
  { std::ofstream(file) << "x"; }
  ASSERT_EQ(::mkdir((dir.Path() + "/compute").c_str(), 0700), 0);
  // The lease store's path leads through a file; every directory before it can be made.
  ASSERT_EQ(::symlink((file + "/lease").c_str(), (dir.Path() + "/compute/lease").c_str()), 0);
  // The lease store is opened before the resources are discovered, so no sysfs tree is needed to
  // reach this failure.
  auto built = ServiceBuilder::Build({WithDirectory(dir.Path() + "/compute")}, {});
  ASSERT_FALSE(built);
  // The space before the colon belongs to the expected text: the prefix ends in a space and
  // wrapping adds ": ".
  EXPECT_EQ(built.error().Text(), "failed to create lease persistence store : stat " + dir.Path() +
                                      "/compute/lease: not a directory");
}

TEST(NewService, ResourceManagerFailure) {
  TempDir dir;
  Environment env;
  // Never created, so discovery fails at the first file it reads, after both stores have been
  // opened.
  env.sysfs_root = dir.Path() + "/empty";
  auto built = ServiceBuilder::Build({WithDirectory(dir.Path())}, std::move(env));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().Text(), "failed to create resource manager : while reading " +
                                      dir.Path() + "/empty/sys/devices/system/cpu/online: open " +
                                      dir.Path() +
                                      "/empty/sys/devices/system/cpu/online: no such file or "
                                      "directory");
}

// --- Standalone mode -------------------------------------------------------------

TEST(Standalone, LeaseCallsRefuseAndResourceShowAnswers) {
  Node n({WithStandaloneMode(true)});
  ASSERT_NE(n.service, nullptr);
  ASSERT_TRUE(n.service->Start());
  auto grant = n.Grant(Request(10));
  ASSERT_FALSE(grant);
  EXPECT_EQ(grant.error().Text(), "running in standalone mode: lease grant is not supported");
  // "x" names no lease, but the mode is checked first, so the answer is the refusal and not "lease
  // not found".
  auto show = n.ShowLease("x");
  ASSERT_FALSE(show);
  EXPECT_EQ(show.error().Text(), "running in standalone mode: lease show is not supported");
  gen::LeaseListResponse list;
  auto listed = n.service->LeaseList(n.ctx, {}, list);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Text(), "running in standalone mode: lease list is not supported");
  auto revoke = n.Revoke("x");
  ASSERT_FALSE(revoke);
  EXPECT_EQ(revoke.error().Text(), "running in standalone mode: lease revoke is not supported");
  // Resources are still reported in standalone mode; only the lease calls are refused.
  EXPECT_EQ(n.Show().total().cpu().cores(), 8u);
  EXPECT_TRUE(n.service->Stop());
}

// --- Lease calls -----------------------------------------------------------------

TEST(LeaseCalls, RefusalsLeaveNoTrace) {
  // `code` is empty where the error carries no gRPC status code of its own.
  struct Case {
    const char* name;
    gen::LeaseGrantRequest request;
    std::string want;
    std::optional<int> code;
  };
  auto with_group = [](gen::LeaseGrantRequest r, std::string group) {
    r.set_group_id(std::move(group));
    return r;
  };
  // The node has 8 cores and 3 GPUs, so asking for 9 cores or 4 GPUs is just one too many and
  // tests the exact limit.
  const std::vector<Case> cases = {
      // The TTL is checked before the resources are looked at.
      {"TTL 0", Request(0, Res(100, 1)),
       "lease TTL must be either negative (for infinite) or greater than 0", std::nullopt},
      {"unknown group", with_group(Request(10, Res(1, 1)), "g"), "lease group g not found",
       std::nullopt},
      {"too many cores", Request(10, Res(9, 1)),
       "node doesn't have enough CPU core for the request", std::nullopt},
      {"no cores", Request(10, Res(0, 1)), "bad request: no CPU core requested", std::nullopt},
      {"unknown affinity", Request(10, Res(1, 1, {}, static_cast<gen::CpuAffinity>(9))),
       "bad request: unknown CPU affinity 9", grpc::StatusCode::INVALID_ARGUMENT},
      {"unknown device", Request(10, Res(1, 1, {{"example.com/none", 1}})),
       "allocation failed for example.com/none: no such device", std::nullopt},
      {"too many devices", Request(10, Res(1, 1, {{kGpu, 4}})),
       "allocation failed for example.com/gpu: no free device", std::nullopt},
      {"no memory part",
       [] {
         // Res always fills in the memory part, so it has to be taken out again to test its
         // absence.
         auto r = Request(10, Res(1, 1));
         r.mutable_resource()->clear_mem();
         return r;
       }(),
       "no memory resource provided", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cluster = std::make_shared<FakeCluster>();
    // Each case gets a new node and cluster, so neither resources nor update counts carry over.
    Node n({WithGossipCluster(cluster)});
    ASSERT_NE(n.service, nullptr);
    ASSERT_TRUE(n.service->Start());
    const auto idle = n.Show();
    // A dry run must be refused with the same text and code as a real grant.
    for (bool dry_run : {false, true}) {
      gen::LeaseGrantRequest r = c.request;
      r.set_dry_run(dry_run);
      auto got = n.Grant(r);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
      EXPECT_EQ(got.error().FindCode(), c.code);
    }
    EXPECT_THAT(n.ListIds(), IsEmpty());
    ExpectSameFree(idle, n.Show());
    ASSERT_TRUE(n.service->Stop());
    // A refused grant does not reach the scheduler.
    EXPECT_EQ(cluster->Updates(), 0);
  }
}

TEST(LeaseCalls, DryRunAnswersAnIdentifierThatNamesNoLease) {
  Node n;
  ASSERT_NE(n.service, nullptr);
  const auto idle = n.Show();
  // Takes all 8 cores and all 3 GPUs. Had the first dry run kept anything, the second identical
  // request would be refused.
  gen::LeaseGrantRequest r = Request(10, Res(8, 2 * 512 * kMiB, {{kGpu, 3}}));
  r.set_dry_run(true);
  auto first = n.Grant(r);
  ASSERT_TRUE(first) << first.error().Text();
  auto second = n.Grant(r);  // nothing was taken by the first
  ASSERT_TRUE(second);
  // Each dry run makes a new identifier, though neither is recorded as a lease.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(IsUUIDv4(*first));
  auto shown = n.ShowLease(*first);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().Text(), "lease not found: " + *first);
  ExpectSameFree(idle, n.Show());
}

// Grants, revocations and expiry that concern resources wake the notifier;
// others do not.
TEST(LeaseCalls, SchedulerWakeUps) {
  auto cluster = std::make_shared<FakeCluster>();
  Node n({WithGossipCluster(cluster)});
  ASSERT_NE(n.service, nullptr);
  ASSERT_TRUE(n.service->Start());
  // No announcement comes where none is due (a short look: nothing else can trigger one).
  auto none_within = [&](int updates) {
    // The counts are cumulative: waiting for one more than expected must time out, and the total
    // must then be unchanged.
    EXPECT_FALSE(cluster->WaitUpdates(updates + 1, 300ms));
    EXPECT_EQ(cluster->Updates(), updates);
  };

  // A lease without resources changes nothing the scheduler cares about, so neither its grant nor
  // its revocation is announced.
  auto plain = n.Grant(Request(60));
  ASSERT_TRUE(plain);
  none_within(0);
  ASSERT_TRUE(n.Revoke(*plain));
  none_within(0);

  auto with = n.Grant(Request(60, Res(1, kMiB)));
  ASSERT_TRUE(with);
  ASSERT_TRUE(cluster->WaitUpdates(1, 5s));
  // A dry run that names resources is announced although it takes nothing: the count goes from 1
  // to 2.
  gen::LeaseGrantRequest dry = Request(60, Res(1, kMiB));
  dry.set_dry_run(true);
  ASSERT_TRUE(n.Grant(dry));
  ASSERT_TRUE(cluster->WaitUpdates(2, 5s));
  ASSERT_TRUE(n.Revoke(*with));
  ASSERT_TRUE(cluster->WaitUpdates(3, 5s));
  none_within(3);

  // An expiry pass that removed leases without resources wakes it once.
  ASSERT_TRUE(n.Grant(Request(5)));
  // Two leases with the same TTL, so that one expiry pass removes both.
  ASSERT_TRUE(n.Grant(Request(5)));
  none_within(3);
  // Exactly the TTL: a lease is expired once the clock reaches its end. Both go in one pass, so
  // the count rises from 3 to 4 and not to 5.
  n.now += 5;
  ASSERT_TRUE(cluster->WaitUpdates(4, 5s));
  EXPECT_THAT(n.ListIds(), IsEmpty());
  none_within(4);

  ASSERT_TRUE(n.service->Stop());
  EXPECT_EQ(cluster->Leaves(), 1);
}

TEST(LeaseCalls, ExpiryReleasesResources) {
  Node n;
  ASSERT_NE(n.service, nullptr);
  ASSERT_TRUE(n.service->Start());
  const auto idle = n.Show();
  // Of the 8 cores this lease takes 3 and the next one 1, which leaves the 4 checked below.
  ASSERT_TRUE(n.Grant(Request(10, Res(3, 100 * kMiB, {{kGpu, 2}}, gen::CPU_AFFINITY_NUMA, true))));
  // A negative TTL never expires, so this lease must survive the clock change.
  ASSERT_TRUE(n.Grant(Request(-1, Res(1, kMiB))));
  EXPECT_EQ(n.Show().free().cpu().cores(), 4u);
  n.now += 10;
  ::ow::testing::Eventually([&] { return n.ListIds().size() == 1; }, 5s, 10ms);
  // Eventually only waits; this states the result and ends the test if the wait ran out.
  ASSERT_EQ(n.ListIds().size(), 1u);
  // Given back after the expired lease's container stop task.
  ::ow::testing::Eventually([&] { return n.Show().free().cpu().cores() == 7u; }, 5s, 10ms);
  const auto after = n.Show();
  // 8 cores less the 1 of the lasting lease; both GPUs of the expired one are back, making 3
  // again.
  EXPECT_EQ(after.free().cpu().cores(), 7u);
  EXPECT_EQ(after.free().devices().at(kGpu), 3u);
  EXPECT_EQ(after.free().mem().bytes(), idle.free().mem().bytes() - kMiB);
  ASSERT_TRUE(n.service->Stop());
}

TEST(LeaseCalls, StopKeepsResourcesAndReturnsTheLeaveError) {
  auto cluster = std::make_shared<FakeCluster>();
  // Leaving is the last step of Stop, so its error must come back without cutting the rest of the
  // shutdown short.
  cluster->SetLeaveError(Error("no cluster joined"));
  Node n({WithGossipCluster(cluster)});
  ASSERT_NE(n.service, nullptr);
  ASSERT_TRUE(n.service->Start());
  // With a TTL of 1 second this lease would be long gone after the 100 seconds added below, if
  // expiry still ran.
  ASSERT_TRUE(n.Grant(Request(1, Res(2, kMiB))));
  auto stopped = n.service->Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(), "no cluster joined");
  EXPECT_EQ(cluster->Leaves(), 1);
  // The agent stops: the lease's resources are not given back, and nothing expires any more.
  n.now += 100;
  // 8 cores less the 2 of the lease. The calls still answer after Stop, which is what lets the
  // test look.
  EXPECT_EQ(n.Show().free().cpu().cores(), 6u);
  EXPECT_EQ(n.ListIds().size(), 1u);
}

TEST(LeaseCalls, StopWithoutGossip) {
  // No cluster is set, so Stop has nothing to leave and returns success.
  Node n;
  ASSERT_NE(n.service, nullptr);
  ASSERT_TRUE(n.service->Start());
  EXPECT_TRUE(n.service->Stop());
}

TEST(ResourceShow, ReportsTotalsFreeNodeAndAnnotations) {
  Node n;
  ASSERT_NE(n.service, nullptr);
  // The service is not started here: totals and free amounts are known as soon as it is built.
  auto idle = n.Show();
  EXPECT_THAT(idle.annotations(), IsEmpty());
  EXPECT_EQ(idle.total().cpu().cores(), 8u);
  EXPECT_EQ(idle.total().cpu().sockets(), 2u);
  EXPECT_TRUE(idle.total().cpu().threads());
  // 512 MiB on each of the 4 NUMA nodes, 2 GiB in all.
  EXPECT_EQ(idle.total().mem().bytes(), 4 * 512 * kMiB);
  EXPECT_EQ(idle.total().devices().at(kGpu), 3u);
  EXPECT_EQ(idle.total().devices().at(kShared), 2u);
  EXPECT_TRUE(MessageDifferencer::Equals(idle.total(), idle.free()));
  // The node part lists 16 entries where the totals count 8 cores with threads.
  EXPECT_EQ(idle.node().cores_size(), 16);
  EXPECT_EQ(idle.node().numa_nodes_size(), 4);
  EXPECT_EQ(idle.node().sockets_size(), 2);

  // Set after the service was built and still reported, so the annotations are read at each call.
  config::Global().Set("services.compute.annotations",
                       config::Value::Table{{"zone", "a"}, {"rack", "7"}});
  auto annotated = n.Show();
  // The configuration is global to the process; resetting it right after the call keeps it out of
  // the other tests.
  config::Global().Reset();
  // Copied into an ordered map, as a protobuf map has no fixed order and does not compare with
  // std::map.
  const std::map<std::string, std::string> annotations(annotated.annotations().begin(),
                                                       annotated.annotations().end());
  EXPECT_EQ(annotations, (std::map<std::string, std::string>{{"zone", "a"}, {"rack", "7"}}));

  // The 8 cores lie on 2 sockets, 4 on each, so 4 cores with socket affinity fill one: 4 cores and
  // 1 socket stay free.
  gen::LeaseGrantRequest r = Request(60, Res(4, 512 * kMiB, {}, gen::CPU_AFFINITY_SOCKET));
  r.mutable_resource()->set_exclusive(true);
  ASSERT_TRUE(n.Grant(r));
  auto held = n.Show();
  EXPECT_EQ(held.free().cpu().cores(), 4u);
  EXPECT_EQ(held.free().cpu().sockets(), 1u);
  EXPECT_TRUE(held.free().exclusive());
  EXPECT_TRUE(held.total().exclusive());
  EXPECT_EQ(held.node().free_cores(), 4u);
  // The free memory of the single NUMA nodes must add up to the node's own figure, whichever nodes
  // the lease took from.
  uint64_t numa_free = 0;
  for (const auto& node : held.node().numa_nodes()) numa_free += node.memory_free_bytes();
  EXPECT_EQ(numa_free, held.node().memory_free_bytes());
}

// Without TLS material in cluster mode every container call is refused by the same text, the
// log stream as well; the other calls are served.
TEST(ContainerCalls, RefusedWithoutTLSEveryOne) {
  // The last argument turns on the TLS requirement. The node is in cluster mode and the test sets
  // no TLS configuration, so the refusal applies.
  Node n({}, SmallNode(), SmallDevices(), true);
  ASSERT_NE(n.service, nullptr);
  grpcchain::Server server(grpcchain::ServerOptions{});
  service::HttpRouter router;
  ASSERT_TRUE(n.service->Register(server, router));
  // Port 0 lets the system choose a free port, which the channel below asks the server for.
  ASSERT_TRUE(server.ListenAndServe("127.0.0.1:0"));
  auto stub = gen::VuzuvivozService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(server.Port()), grpc::InsecureChannelCredentials()));
  // Written out in full and not taken from the service, so that a change of the text shows up
  // here.
  const std::string refusal =
      "container calls are served only over mutual TLS: no TLS configuration "
      "(authentication.tls) is set";
  // A ClientContext serves one call and cannot be copied, hence a new one on the heap each time.
  // The deadline turns a stream that hangs into a failed status.
  auto context = [] {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + 10s);
    return ctx;
  };
  // The statuses are collected first and checked in one loop, so every call is held to the same
  // text and code.
  std::vector<std::pair<std::string, grpc::Status>> calls;
  {
    gen::ContainerCreateRequest r;
    r.set_lease_id("x");
    gen::ContainerIDResponse reply;
    // The temporary context lives to the end of the full expression, which is long enough for a
    // blocking unary call.
    calls.emplace_back("ContainerCreate", stub->ContainerCreate(context().get(), r, &reply));
    calls.emplace_back("ContainerRun", stub->ContainerRun(context().get(), r, &reply));
  }
  {
    gen::ContainerIDRequest r;
    r.set_id("x");
    gen::ContainerIDResponse reply;
    calls.emplace_back("ContainerStart", stub->ContainerStart(context().get(), r, &reply));
    calls.emplace_back("ContainerDelete", stub->ContainerDelete(context().get(), r, &reply));
    gen::ContainerStatResponse stat;
    calls.emplace_back("ContainerStat", stub->ContainerStat(context().get(), r, &stat));
  }
  {
    gen::ContainerStopRequest r;
    r.set_id("x");
    gen::ContainerIDResponse reply;
    calls.emplace_back("ContainerStop", stub->ContainerStop(context().get(), r, &reply));
  }
  {
    gen::ContainerStateRequest r;
    r.set_id("x");
    gen::ContainerStateResponse reply;
    calls.emplace_back("ContainerState", stub->ContainerState(context().get(), r, &reply));
  }
  {
    gen::ContainerListResponse reply;
    calls.emplace_back("ContainerList", stub->ContainerList(context().get(), {}, &reply));
  }
  {
    gen::ContainerUpdateRequest r;
    r.set_id("x");
    gen::ContainerIDResponse reply;
    calls.emplace_back("ContainerUpdate", stub->ContainerUpdate(context().get(), r, &reply));
  }
  {
    gen::ContainerLogRequest r;
    r.set_id("x");
    // A stream uses its context until Finish, so here it needs a name; a temporary would be gone
    // too early.
    auto ctx = context();
    auto reader = stub->ContainerLog(ctx.get(), r);
    gen::ContainerLogResponse m;
    // Reads until the stream ends, so that Finish returns the server's final status.
    while (reader->Read(&m)) {
    }
    calls.emplace_back("ContainerLog", reader->Finish());
  }
  {
    auto ctx = context();
    auto exec = stub->ContainerExec(ctx.get());
    gen::ContainerExecRequest r;
    r.set_id("x");
    // The result is ignored: the server may have refused the call already, in which case the write
    // fails and the status tells why.
    exec->Write(r);
    exec->WritesDone();
    gen::ContainerExecResponse m;
    while (exec->Read(&m)) {
    }
    calls.emplace_back("ContainerExec", exec->Finish());
  }
  {
    auto ctx = context();
    auto attach = stub->ContainerAttach(ctx.get());
    gen::ContainerAttachRequest r;
    r.set_id("x");
    attach->Write(r);
    attach->WritesDone();
    gen::ContainerAttachResponse m;
    while (attach->Read(&m)) {
    }
    calls.emplace_back("ContainerAttach", attach->Finish());
  }
  {
    auto ctx = context();
    auto forward = stub->ContainerPortForward(ctx.get());
    gen::ContainerPortForwardRequest r;
    r.set_id("x");
    r.set_port(80);
    forward->Write(r);
    forward->WritesDone();
    gen::ContainerPortForwardResponse m;
    while (forward->Read(&m)) {
    }
    calls.emplace_back("ContainerPortForward", forward->Finish());
  }
  for (const auto& [name, status] : calls) {
    EXPECT_EQ(status.error_message(), refusal) << name;
    // The refusal carries no status code of its own, so it reaches the client as UNKNOWN.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << name;
  }
  gen::LeaseListResponse leases;
  // Same server, same insecure channel: only the container calls depend on TLS.
  EXPECT_TRUE(stub->LeaseList(context().get(), {}, &leases).ok());
  gen::ResourceShowResponse resources;
  EXPECT_TRUE(stub->ResourceShow(context().get(), {}, &resources).ok());
  // Stopped while the node still exists, since the server passes its calls to that node's service.
  server.GracefulStop();
}

}  // namespace
}  // namespace ow::vuzuvivoz
