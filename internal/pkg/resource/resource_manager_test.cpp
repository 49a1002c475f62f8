/*
 * Builds a real manager over a made-up sysfs tree and checks what it grants, refuses, writes and
 * reports. Fixture chains the parts: the tree is written first, a TableLoader feeds a
 * TablePlugin's device table to the device manager, and NewManagerBelow then discovers the node.
 * Tests describe requests as Req values, turn them into messages with Make, and follow Acquire,
 * Config and Release, reading placements back from a RecordingSpec. Undo behaviour is judged by
 * comparing snapshots taken before and after. The last test runs the same calls from 32 threads,
 * with its own claim table to detect double grants.
 */
#include "internal/pkg/resource/resource_manager.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/pkg/logger/logger.h"
#include "internal/pkg/resource/recording_spec.h"
#include "tests/support/sysfs_fixture.h"

namespace ow::resource {
namespace {

namespace api = orbweave::api::v1;
using device::plugin::Device;
using device::plugin::DeviceNode;
using device::plugin::DeviceTable;
using google::protobuf::util::MessageDifferencer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// The 64-bit operand matters: 2 * kGiB is 2147483648, one more than a 32-bit int can hold.
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

using fixture::RecordingSpec;

// Offers a fixed table and adds each configured device under "<name>/<id>".
class TablePlugin final : public device::plugin::DevicePlugin {
 public:
  explicit TablePlugin(DeviceTable table) : table_(std::move(table)) {}
  // The ids arrive without their resource name, so Name puts it back; a granted c0 is recorded as
  // "c/c0", which is what the tests compare.
  Result<> Config(const std::vector<std::string>& ids,
                  device::plugin::RuntimeSpecEditor& spec) override {
    for (const auto& id : ids) spec.AddDevice(DeviceNode{.path = Name(id)});
    return {};
  }
  // Hands out a copy, because Name still searches table_ when Config runs later.
  Result<DeviceTable> Init() override { return table_; }

  // The first match wins, so ids must be unique across the whole table, not just within one
  // resource name. An id outside the table comes back as "?/<id>" and so shows up in the recorded
  // devices instead of vanishing.
  std::string Name(const std::string& id) const {
    for (const auto& [name, devices] : table_) {
      for (const auto& d : devices) {
        if (d.id == id) return name + "/" + id;
      }
    }
    return "?/" + id;
  }

  DeviceTable table_;
};

// Stands in for a plug-in source. Its members are public so that a test can inject a start error
// or read how often it was started.
class TableLoader final : public device::plugin::Loader {
 public:
  explicit TableLoader(std::vector<std::shared_ptr<device::plugin::DevicePlugin>> plugins)
      : plugins_(std::move(plugins)) {}
  std::string Name() const override { return "table"; }
  Result<std::vector<std::shared_ptr<device::plugin::DevicePlugin>>> Start() override {
    // Counted before the error check, so a failed start counts too and zero proves that Start was
    // not reached.
    ++starts_;
    if (!error_.empty()) return Fail(error_);
    return plugins_;
  }
  Result<> Stop() override { return {}; }

  std::vector<std::shared_ptr<device::plugin::DevicePlugin>> plugins_;
  // Empty means that Start succeeds; any other text becomes its error.
  std::string error_;
  int starts_ = 0;
};

// `numa` pairs with `ids` by position and may be shorter; the remaining devices get -1, meaning no
// NUMA node. Devices({"n0", "n1"}, false) therefore gives both devices -1.
std::vector<Device> Devices(std::initializer_list<const char*> ids, bool consumable,
                            std::vector<int8_t> numa = {}) {
  std::vector<Device> out;
  std::size_t i = 0;
  for (const char* id : ids) {
    const int8_t node = i < numa.size() ? numa[i] : -1;
    out.push_back(Device{.id = id, .numa_node = node, .consumable = consumable});
    ++i;
  }
  return out;
}

// The defaults form a small valid request of one core and 64 MiB, so a case names only what it
// varies. Designated initialisers must follow the declaration order, so moving a field breaks the
// cases below.
struct Req {
  uint32_t cores = 1;
  uint64_t bytes = 64 * kMiB;
  api::CpuAffinity affinity = api::CPU_AFFINITY_UNSPECIFIED;
  bool threads = false;
  uint32_t sockets = 0;
  bool by_core = false;
  std::vector<std::pair<std::string, uint32_t>> devices{};
  bool exclusive = false;
  // Leaves the whole CPU part out, which is refused differently from zero cores: "no CPU resource
  // provided" against "bad request: no CPU core requested". no_mem does the same for memory.
  bool no_cpu = false;
  bool no_mem = false;
};

api::Resource Make(const Req& r) {
  api::Resource res;
  // Calling mutable_cpu() at all makes the part present, even with default values, so an absent
  // part needs the calls to be skipped.
  if (!r.no_cpu) {
    res.mutable_cpu()->set_cores(r.cores);
    res.mutable_cpu()->set_affinity(r.affinity);
    res.mutable_cpu()->set_threads(r.threads);
    res.mutable_cpu()->set_sockets(r.sockets);
  }
  if (!r.no_mem) {
    res.mutable_mem()->set_bytes(r.bytes);
    res.mutable_mem()->set_by_core(r.by_core);
  }
  // Assignment through the map means that a name listed twice keeps its last count.
  for (const auto& [name, count] : r.devices) (*res.mutable_devices())[name] = count;
  res.set_exclusive(r.exclusive);
  return res;
}

// Two sockets (kernel package ids 0 and 1), one NUMA node each, four cores per
// node with two hardware threads (CPU c and c+8 are siblings), 1 GiB per node.
fixture::TopologySpec SmallNode() { return fixture::RegularTopology({0, 1}, 1, 4, 2, 8); }

// A device table with consumable "c" (NUMA nodes 0, 1) and shared "n".
DeviceTable SmallDevices() {
  // c0 sits on node 0 and c1 on node 1, so a granted "c" device can pull the placement to its
  // node; the "n" devices carry no node and have no such pull.
  return DeviceTable{{"c", Devices({"c0", "c1"}, true, {0, 1})},
                     {"n", Devices({"n0", "n1"}, false)}};
}

// One simulated node with its own manager, so that no state passes between tests or table cases.
struct Fixture {
  explicit Fixture(const fixture::TopologySpec& topology, DeviceTable devices = SmallDevices())
      : sysfs(topology) {
    // Info level keeps the construction's debug entry out of the test output.
    (void)logger::Initialize(true);
    loader =
        std::make_shared<TableLoader>(std::vector<std::shared_ptr<device::plugin::DevicePlugin>>{
            std::make_shared<TablePlugin>(std::move(devices))});
    device_manager = device::NewDeviceManager({loader});
    auto made = NewManagerBelow(sysfs.Root(), device_manager);
    if (!made) {
      // A constructor cannot use the ASSERT macros, which return from the function. The failure is
      // recorded and `manager` stays null, which is why tests check it for null before using it.
      ADD_FAILURE() << made.error().Text();
      return;
    }
    manager = std::move(*made);
  }

  // Everything the manager reports, for before/after comparisons.
  struct Snapshot {
    api::NodeResource node;
    api::Resource total;
    api::Resource free;
  };
  // Three separate calls, so the parts agree with each other only while no other thread changes
  // the manager. The concurrent test takes its snapshots before the threads start and after they
  // are joined.
  Snapshot Take() const {
    return Snapshot{manager->GetNodeResource(), manager->GetTotalResource(),
                    manager->GetFreeResource()};
  }
  // Compares field by field, so the order of map entries does not matter. The totals are compared
  // as well because they carry the exclusive flag, which a release has to clear.
  static void ExpectSame(const Snapshot& a, const Snapshot& b) {
    EXPECT_TRUE(MessageDifferencer::Equals(a.node, b.node)) << "before:\n"
                                                            << a.node.DebugString() << "after:\n"
                                                            << b.node.DebugString();
    EXPECT_TRUE(MessageDifferencer::Equals(a.total, b.total));
    EXPECT_TRUE(MessageDifferencer::Equals(a.free, b.free)) << "before:\n"
                                                            << a.free.DebugString() << "after:\n"
                                                            << b.free.DebugString();
  }

  // Members are destroyed in reverse order: the manager goes first and the sysfs tree it was built
  // from goes last.
  fixture::SysfsFixture sysfs;
  std::shared_ptr<TableLoader> loader;
  std::shared_ptr<device::Manager> device_manager;
  std::unique_ptr<Manager> manager;
};

TEST(NewManager, RequiresADeviceManager) {
  // Uses the entry point that reads the host's own sysfs. Expecting exactly this text means the
  // null check has to win over any discovery error, whatever machine runs the test.
  auto made = NewManager(nullptr);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Text(), "a device manager must be provided");
}

TEST(NewManager, DiscoveryFailureComesFirstAndUnchanged) {
  fixture::SysfsFixture sysfs(SmallNode());
  // Discovery cannot do without the list of online CPUs, so removing this one file is enough to
  // make it fail.
  sysfs.Remove("/sys/devices/system/cpu/online");
  auto loader =
      std::make_shared<TableLoader>(std::vector<std::shared_ptr<device::plugin::DevicePlugin>>{});
  auto made = NewManagerBelow(sysfs.Root(), device::NewDeviceManager({loader}));
  ASSERT_FALSE(made.has_value());
  // Matching from the start of the text shows that no outer context was put in front. The path is
  // only searched for, since it is preceded by the fixture's root directory.
  EXPECT_THAT(made.error().Text(), ::testing::StartsWith("while reading "));
  EXPECT_THAT(made.error().Text(), ::testing::HasSubstr("/sys/devices/system/cpu/online"));
  // A failed discovery must return before any plug-in is started.
  EXPECT_EQ(loader->starts_, 0);
}

TEST(NewManager, DeviceInitFailureUnchanged) {
  fixture::SysfsFixture sysfs(SmallNode());
  auto loader =
      std::make_shared<TableLoader>(std::vector<std::shared_ptr<device::plugin::DevicePlugin>>{});
  loader->error_ = "boom";
  auto made = NewManagerBelow(sysfs.Root(), device::NewDeviceManager({loader}));
  ASSERT_FALSE(made.has_value());
  // The whole text is compared, so a further prefix on the way up would fail the test. "table" is
  // the loader's Name().
  EXPECT_EQ(made.error().Text(), "while starting plugin loader table: boom");
}

// A lease may have no resource at all. Acquire and Config then succeed and Release does nothing,
// whereas Config with a resource but no allocation is an error, as
// ConfigWithoutAllocationIsRecognisable shows.
TEST(ResourceManager, AbsentResourceIsANoOp) {
  Fixture f(SmallNode());
  ASSERT_NE(f.manager, nullptr);
  const auto before = f.Take();
  EXPECT_TRUE(f.manager->Acquire("l1", nullptr, false).has_value());
  RecordingSpec spec;
  EXPECT_TRUE(f.manager->Config("l1", nullptr, spec).has_value());
  // Tests whether the values were set at all, not what they contain: Config must not write even an
  // empty CPU set.
  EXPECT_FALSE(spec.cpus_ || spec.mems_ || spec.limit_);
  EXPECT_THAT(spec.devices_, IsEmpty());
  f.manager->Release("l1", nullptr);
  Fixture::ExpectSame(before, f.Take());
}

TEST(ResourceManager, ConfigWritesThePlacementAndDevices) {
  Fixture f(SmallNode());
  ASSERT_NE(f.manager, nullptr);
  const api::Resource request =
      Make({.cores = 2, .bytes = 256 * kMiB, .threads = true, .devices = {{"c", 1}, {"n", 2}}});
  ASSERT_TRUE(f.manager->Acquire("l1", &request, false).has_value());
  RecordingSpec spec;
  auto configured = f.manager->Config("l1", &request, spec);
  ASSERT_TRUE(configured.has_value()) << configured.error().Text();
  // Node 0 alone fits; its first two cores come with their siblings 8 and 9.
  EXPECT_EQ(spec.cpus_, "0-1,8-9");
  EXPECT_EQ(spec.mems_, "0");
  EXPECT_EQ(spec.limit_, static_cast<int64_t>(256 * kMiB));
  // One "c" was asked for and c0, on node 0 like the cores, is expected; both shared "n" devices
  // follow.
  EXPECT_THAT(spec.devices_, ElementsAre("c/c0", "n/n0", "n/n1"));

  const api::NodeResource node = f.manager->GetNodeResource();
  for (uint32_t cpu : {0u, 1u, 8u, 9u}) EXPECT_TRUE(node.cores(cpu).allocated()) << cpu;
  // CPUs 2 and 3 are the untouched cores of node 0, 4 belongs to node 1, and 10 is the sibling of
  // core 2.
  for (uint32_t cpu : {2u, 3u, 4u, 10u}) EXPECT_FALSE(node.cores(cpu).allocated()) << cpu;
  // Free cores count physical cores, not CPUs: four CPUs are allocated, but only two of the eight
  // cores are used, leaving 6. Node 0 and its socket drop from 4 to 2.
  EXPECT_EQ(node.free_cores(), 6u);
  EXPECT_EQ(node.numa_nodes(0).free_cores(), 2u);
  EXPECT_EQ(node.sockets(0).free_cores(), 2u);
  EXPECT_EQ(node.memory_free_bytes(), 2 * kGiB - 256 * kMiB);
}

TEST(ResourceManager, ConfigWithoutAllocationIsRecognisable) {
  Fixture f(SmallNode());
  ASSERT_NE(f.manager, nullptr);
  const api::Resource request = Make({});
  RecordingSpec spec;
  auto got = f.manager->Config("nothing", &request, spec);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "lease ID nothing: no lease allocation");
  // The lease id is wrapped around the kind, so callers should match with Is rather than compare
  // the text.
  EXPECT_TRUE(got.error().Is(kErrNoLeaseAllocation));
  // The failure must come before anything is written, or the container would be left with half a
  // placement.
  EXPECT_FALSE(spec.cpus_ || spec.mems_ || spec.limit_);
}

TEST(ResourceManager, ConfigOverwritesEarlierValues) {
  Fixture f(SmallNode());
  ASSERT_NE(f.manager, nullptr);
  const api::Resource request = Make({.cores = 1, .bytes = kMiB});
  ASSERT_TRUE(f.manager->Acquire("l1", &request, false).has_value());
  RecordingSpec spec;
  // Values that are already in the specification. Config must replace them and not merge: one core
  // without threads leaves just "0", with neither the old range nor sibling CPU 8.
  spec.cpus_ = "0-15";
  spec.mems_ = "0-1";
  spec.limit_ = -1;
  ASSERT_TRUE(f.manager->Config("l1", &request, spec).has_value());
  EXPECT_EQ(spec.cpus_, "0");
  EXPECT_EQ(spec.mems_, "0");
  EXPECT_EQ(spec.limit_, static_cast<int64_t>(kMiB));
}

// Each kind of request, granted and given back, leaves the node record and
// every reported figure exactly as before.
TEST(ResourceManager, AcquireThenReleaseRestoresTheRecord) {
  // `name` goes into SCOPED_TRACE, so a failure tells which request it belongs to.
  struct Case {
    const char* name;
    Req req;
  };
  // The sizes are picked for the node's limits. Ten bytes do not divide evenly over three cores,
  // so a rounding rest must come back too. Six cores and 1500 MiB exceed the four cores and 1 GiB
  // of one node, which forces a placement across both. Eight cores with 2 GiB take everything.
  const std::vector<Case> cases = {
      {"one core", {.cores = 1, .bytes = kMiB}},
      {"threads", {.cores = 3, .bytes = 100 * kMiB, .threads = true}},
      {"uneven memory", {.cores = 3, .bytes = 10}},
      {"by core", {.cores = 2, .bytes = 64 * kMiB, .by_core = true}},
      {"two nodes", {.cores = 6, .bytes = 1500 * kMiB}},
      {"whole node", {.cores = 8, .bytes = 2 * kGiB, .threads = true}},
      {"numa", {.cores = 2, .bytes = kMiB, .affinity = api::CPU_AFFINITY_NUMA}},
      {"core", {.cores = 2, .bytes = kMiB, .affinity = api::CPU_AFFINITY_CORE}},
      {"socket", {.cores = 2, .bytes = kMiB, .affinity = api::CPU_AFFINITY_SOCKET}},
      {"two sockets",
       {.cores = 2, .bytes = kMiB, .affinity = api::CPU_AFFINITY_SOCKET, .sockets = 2}},
      {"devices", {.cores = 1, .bytes = kMiB, .devices = {{"c", 2}, {"n", 1}}}},
      {"exclusive", {.cores = 1, .bytes = kMiB, .exclusive = true}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f(SmallNode());
    ASSERT_NE(f.manager, nullptr);
    const auto before = f.Take();
    const api::Resource request = Make(tc.req);
    auto got = f.manager->Acquire("lease", &request, false);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const auto held = f.Take();
    // Guards against an empty success: if Acquire recorded nothing, the before and after
    // comparison would pass without testing the release.
    EXPECT_FALSE(MessageDifferencer::Equals(before.node, held.node));
    EXPECT_LT(held.free.cpu().cores(), before.free.cpu().cores());
    f.manager->Release("lease", &request);
    Fixture::ExpectSame(before, f.Take());
    // The allocation is gone with the release.
    RecordingSpec spec;
    EXPECT_FALSE(f.manager->Config("lease", &request, spec).has_value());
  }
}

// Every refusal leaves the node record, the figures and the device marks as they were.
TEST(ResourceManager, RefusedRequestChangesNothing) {
  struct Case {
    const char* name;
    Req req;
    std::string error;  // empty: any error
  };
  // Each case meets a node with four free cores, 1.5 GiB free memory and only c1 free among the
  // "c" devices. Nine cores exceed the eight that exist, five only the four that are free, hence
  // the two texts. The 1536 MiB of one socket equal the free total, so the overall check passes
  // and the 1 GiB socket refuses. Where "c" is requested, c1 may already be taken when the refusal
  // comes and must be given back.
  const std::vector<Case> cases = {
      {"too much memory",
       {.cores = 1, .bytes = 3 * kGiB, .devices = {{"c", 1}}},
       "node doesn't have enough free memory for the request"},
      {"too many cores",
       {.cores = 9, .bytes = kMiB, .devices = {{"c", 1}}},
       "node doesn't have enough CPU core for the request"},
      {"too many free cores",
       {.cores = 5, .bytes = kMiB},
       "node doesn't have enough free CPU core for the request"},
      {"no cores",
       {.cores = 0, .bytes = kMiB, .devices = {{"c", 1}}},
       "bad request: no CPU core requested"},
      {"no memory", {.cores = 1, .bytes = 0}, "bad request: no memory requested"},
      {"no cpu part", {.devices = {{"c", 1}}, .no_cpu = true}, "no CPU resource provided"},
      {"no mem part", {.no_mem = true}, "no memory resource provided"},
      {"memory of one socket",
       {.cores = 2, .bytes = 1536 * kMiB, .affinity = api::CPU_AFFINITY_SOCKET, .sockets = 1},
       "not enough memory resource to satisfy the request"},
      {"three sockets",
       {.cores = 1, .bytes = kMiB, .affinity = api::CPU_AFFINITY_SOCKET, .sockets = 3},
       "not enough socket resource to satisfy the request"},
      {"unknown device",
       {.cores = 1, .bytes = kMiB, .devices = {{"c", 1}, {"gpu", 1}}},
       "allocation failed for gpu: no such device"},
      {"busy device",
       {.cores = 1, .bytes = kMiB, .devices = {{"c", 2}}},
       "allocation failed for c: no free device"},
      {"zero devices",
       {.cores = 1, .bytes = kMiB, .devices = {{"n", 0}}},
       "you must request at least 1 device for n"},
      {"exclusive while busy",
       {.cores = 1, .bytes = kMiB, .exclusive = true},
       "could not set exclusive mode, other resources in use"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f(SmallNode());
    ASSERT_NE(f.manager, nullptr);
    // Something is held already, so that refusals meet a busy node: four
    // cores of node 0 and device c0.
    const api::Resource held = Make({.cores = 4, .bytes = 512 * kMiB, .devices = {{"c", 1}}});
    ASSERT_TRUE(f.manager->Acquire("held", &held, false).has_value());
    const auto before = f.Take();
    // The dry run goes first, and both modes must give the same refusal with the same text. The
    // real attempt then shows that the dry run left nothing behind.
    for (bool dry_run : {true, false}) {
      const api::Resource request = Make(tc.req);
      auto got = f.manager->Acquire("refused", &request, dry_run);
      ASSERT_FALSE(got.has_value()) << "dry run " << dry_run;
      if (!tc.error.empty()) {
        EXPECT_EQ(got.error().Text(), tc.error);
      }
      Fixture::ExpectSame(before, f.Take());
      RecordingSpec spec;
      auto config = f.manager->Config("refused", &request, spec);
      ASSERT_FALSE(config.has_value());
      // A refused lease must not leave an empty allocation entry, which would make Config succeed
      // for it.
      EXPECT_TRUE(config.error().Is(kErrNoLeaseAllocation));
    }
    // The held lease still configures its own device only.
    RecordingSpec spec;
    ASSERT_TRUE(f.manager->Config("held", &held, spec).has_value());
    // c1 must not have slipped into the held lease while the refused requests were being undone.
    EXPECT_THAT(spec.devices_, ElementsAre("c/c0"));
  }
}

TEST(ResourceManager, DryRunThatFitsChangesNothing) {
  Fixture f(SmallNode());
  ASSERT_NE(f.manager, nullptr);
  const auto before = f.Take();
  // Asks for the entire node in exclusive mode, so anything the dry run kept would make the real
  // request that follows fail.
  const api::Resource request =
      Make({.cores = 8, .bytes = 2 * kGiB, .devices = {{"c", 2}}, .exclusive = true});
  ASSERT_TRUE(f.manager->Acquire("dry", &request, true).has_value());
  Fixture::ExpectSame(before, f.Take());
  EXPECT_FALSE(f.manager->GetFreeResource().exclusive());
  RecordingSpec spec;
  EXPECT_FALSE(f.manager->Config("dry", &request, spec).has_value());
  // The same request can then really be granted.
  ASSERT_TRUE(f.manager->Acquire("real", &request, false).has_value());
  // All eight cores are now really held.
  EXPECT_EQ(f.manager->GetFreeResource().cpu().cores(), 0u);
}

TEST(ResourceManager, ExclusiveMode) {
  Fixture f(SmallNode());
  ASSERT_NE(f.manager, nullptr);
  const api::Resource exclusive = Make({.cores = 1, .bytes = kMiB, .exclusive = true});
  const api::Resource plain = Make({.cores = 1, .bytes = kMiB});

  ASSERT_TRUE(f.manager->Acquire("x1", &exclusive, false).has_value());
  EXPECT_TRUE(f.manager->GetTotalResource().exclusive());
  EXPECT_TRUE(f.manager->GetFreeResource().exclusive());

  auto second = f.manager->Acquire("x2", &exclusive, false);
  ASSERT_FALSE(second.has_value());
  // The node is also busy at this point, since x1 holds a core. The text shows that the check of
  // the exclusive flag comes before the check for an idle node.
  EXPECT_EQ(second.error().Text(), "could not get resource, exclusive mode in use");
  auto dry = f.manager->Acquire("x2", &exclusive, true);
  ASSERT_FALSE(dry.has_value());
  EXPECT_EQ(dry.error().Text(), "could not get resource, exclusive mode in use");

  // A plain request is not checked against exclusive mode.
  ASSERT_TRUE(f.manager->Acquire("p1", &plain, false).has_value());

  f.manager->Release("x1", &exclusive);
  // Releasing x1 ends exclusive mode at once, even though p1 was admitted meanwhile and still
  // holds its core.
  EXPECT_FALSE(f.manager->GetTotalResource().exclusive());
  EXPECT_FALSE(f.manager->GetFreeResource().exclusive());

  // p1 still holds resources.
  auto busy = f.manager->Acquire("x3", &exclusive, false);
  ASSERT_FALSE(busy.has_value());
  // With the flag cleared the refusal has another reason: p1 keeps the node from being idle. Once
  // p1 is released, the same request is granted.
  EXPECT_EQ(busy.error().Text(), "could not set exclusive mode, other resources in use");
  f.manager->Release("p1", &plain);
  EXPECT_TRUE(f.manager->Acquire("x3", &exclusive, false).has_value());
}

TEST(ResourceManager, ReleaseOfUnknownLeaseChangesNothing) {
  Fixture f(SmallNode());
  ASSERT_NE(f.manager, nullptr);
  const api::Resource request = Make({.cores = 2, .bytes = kMiB, .devices = {{"c", 1}}});
  ASSERT_TRUE(f.manager->Acquire("l1", &request, false).has_value());
  const auto before = f.Take();
  // Passes the very request that l1 holds under another id. What is given back must follow the
  // lease id and not the request, or l1's cores and device would be freed while still in use.
  f.manager->Release("unknown", &request);
  const api::Resource exclusive = Make({.cores = 1, .bytes = kMiB, .exclusive = true});
  f.manager->Release("unknown", &exclusive);
  Fixture::ExpectSame(before, f.Take());
}

// Device NUMA nodes steer the placement: device c1 is on node 1.
TEST(ResourceManager, DevicesSteerThePlacement) {
  Fixture f(SmallNode(), DeviceTable{{"c", Devices({"c1"}, true, {1})}});
  ASSERT_NE(f.manager, nullptr);
  const api::Resource request = Make({.cores = 1, .bytes = kMiB, .devices = {{"c", 1}}});
  ASSERT_TRUE(f.manager->Acquire("l1", &request, false).has_value());
  RecordingSpec spec;
  ASSERT_TRUE(f.manager->Config("l1", &request, spec).has_value());
  // Without the device a one-core request lands on node 0 with CPU 0, as in
  // ConfigOverwritesEarlierValues. Here c1 draws it to node 1, whose first core is CPU 4.
  EXPECT_EQ(spec.mems_, "1");
  EXPECT_EQ(spec.cpus_, "4");
}

// The report's figures, table-driven over what the node holds.
TEST(ResourceManager, ReportTotals) {
  // `held` is granted in order before the report is read; the other fields are what must then be
  // free.
  struct Case {
    const char* name;
    std::vector<Req> held;
    // Expected free figures.
    uint32_t cores;
    uint32_t sockets;
    uint64_t memory;
    std::vector<std::pair<std::string, uint32_t>> devices;
    bool exclusive;
  };
  // A socket counts as free only while it has both a free core and free memory. Four cores taken
  // from one node leave 1 socket, and so does 1 GiB taken with a single core, although 7 cores
  // remain free. Shared "n" devices stay at 2 even when a lease holds both. In "two leases", 2
  // free cores with 2 free sockets mean one core left on each.
  const std::vector<Case> cases = {
      {"idle", {}, 8, 2, 2 * kGiB, {{"c", 2}, {"n", 2}}, false},
      {"one lease",
       {{.cores = 2, .bytes = 256 * kMiB, .devices = {{"c", 1}, {"n", 2}}}},
       6,
       2,
       2 * kGiB - 256 * kMiB,
       {{"c", 1}, {"n", 2}},
       false},
      {"threads do not count twice",
       {{.cores = 2, .bytes = kMiB, .threads = true}},
       6,
       2,
       2 * kGiB - kMiB,
       {{"c", 2}, {"n", 2}},
       false},
      {"socket without free cores",
       {{.cores = 4, .bytes = 512 * kMiB}},
       4,
       1,
       2 * kGiB - 512 * kMiB,
       {{"c", 2}, {"n", 2}},
       false},
      {"node without free memory",
       {{.cores = 1, .bytes = kGiB}},
       7,
       1,
       kGiB,
       {{"c", 2}, {"n", 2}},
       false},
      {"everything",
       {{.cores = 8, .bytes = 2 * kGiB, .devices = {{"c", 2}}}},
       0,
       0,
       0,
       {{"c", 0}, {"n", 2}},
       false},
      {"exclusive",
       {{.cores = 1, .bytes = kMiB, .exclusive = true}},
       7,
       2,
       2 * kGiB - kMiB,
       {{"c", 2}, {"n", 2}},
       true},
      {"two leases",
       {{.cores = 3, .bytes = 100 * kMiB, .devices = {{"c", 1}}},
        {.cores = 3, .bytes = 100 * kMiB, .devices = {{"c", 1}}}},
       2,
       2,
       2 * kGiB - 200 * kMiB,
       {{"c", 0}, {"n", 2}},
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f(SmallNode());
    ASSERT_NE(f.manager, nullptr);
    std::vector<api::Resource> requests;
    // All messages are built before their addresses are passed on, because a growing vector would
    // move them.
    for (const Req& r : tc.held) requests.push_back(Make(r));
    for (std::size_t i = 0; i < requests.size(); ++i) {
      auto got = f.manager->Acquire("l" + std::to_string(i), &requests[i], false);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
    }

    // Totals describe the node and do not shrink with the leases; only the exclusive flag follows
    // what is held.
    const api::Resource total = f.manager->GetTotalResource();
    EXPECT_EQ(total.cpu().cores(), 8u);
    EXPECT_EQ(total.cpu().sockets(), 2u);
    EXPECT_TRUE(total.cpu().threads());
    EXPECT_EQ(total.cpu().affinity(), api::CPU_AFFINITY_UNSPECIFIED);
    EXPECT_EQ(total.mem().bytes(), 2 * kGiB);
    EXPECT_FALSE(total.mem().by_core());
    // Protobuf maps have no defined iteration order, so the match ignores it. The free devices
    // below are sorted by name instead, to compare with the case's list.
    EXPECT_THAT(total.devices(), ::testing::UnorderedElementsAre(Pair("c", 2u), Pair("n", 2u)));
    EXPECT_EQ(total.exclusive(), tc.exclusive);

    const api::Resource free = f.manager->GetFreeResource();
    EXPECT_EQ(free.cpu().cores(), tc.cores);
    EXPECT_EQ(free.cpu().sockets(), tc.sockets);
    EXPECT_TRUE(free.cpu().threads());
    EXPECT_EQ(free.mem().bytes(), tc.memory);
    std::vector<std::pair<std::string, uint32_t>> devices(free.devices().begin(),
                                                          free.devices().end());
    std::sort(devices.begin(), devices.end());
    EXPECT_EQ(devices, tc.devices);
    EXPECT_EQ(free.exclusive(), tc.exclusive);

    const api::NodeResource node = f.manager->GetNodeResource();
    // The report and the node record must give the same free figures.
    EXPECT_EQ(node.free_cores(), tc.cores);
    EXPECT_EQ(node.memory_free_bytes(), tc.memory);
    EXPECT_EQ(node.memory_total_bytes(), 2 * kGiB);

    for (std::size_t i = 0; i < requests.size(); ++i) {
      f.manager->Release("l" + std::to_string(i), &requests[i]);
    }
    EXPECT_EQ(f.manager->GetFreeResource().cpu().cores(), 8u);
    EXPECT_EQ(f.manager->GetFreeResource().mem().bytes(), 2 * kGiB);
  }
}

// The copy handed to the report is the manager's record at that moment, not a view.
TEST(ResourceManager, NodeResourceIsACopy) {
  Fixture f(SmallNode());
  ASSERT_NE(f.manager, nullptr);
  // Taken while the node is idle; the later grant must not show through, so it still reads 8 free
  // cores and CPU 0 unallocated.
  const api::NodeResource before = f.manager->GetNodeResource();
  const api::Resource request = Make({.cores = 1, .bytes = kMiB});
  ASSERT_TRUE(f.manager->Acquire("l1", &request, false).has_value());
  EXPECT_EQ(before.free_cores(), 8u);
  EXPECT_FALSE(before.cores(0).allocated());
}

// Checks that the node record agrees with itself: the free cores and memory kept for the node must
// equal the sums over its sockets and NUMA nodes. It needs no idle node, so it can run on a copy
// taken while other threads work.
void ExpectConsistent(const api::NodeResource& node) {
  uint32_t by_socket = 0;
  for (const auto& s : node.sockets()) by_socket += s.free_cores();
  uint32_t by_numa = 0;
  uint64_t numa_free = 0;
  for (const auto& n : node.numa_nodes()) {
    by_numa += n.free_cores();
    numa_free += n.memory_free_bytes();
  }
  uint32_t unallocated = 0;
  for (const auto& c : node.cores()) unallocated += c.allocated() ? 0 : 1;
  EXPECT_EQ(node.free_cores(), by_socket);
  EXPECT_EQ(node.free_cores(), by_numa);
  // The figures are unsigned, so subtracting too much would wrap round to a huge value and be
  // caught here.
  EXPECT_LE(node.memory_free_bytes(), node.memory_total_bytes());
  // Every placed byte came from a NUMA node, rounding rest included.
  EXPECT_EQ(numa_free, node.memory_free_bytes());
  // An inequality, since `cores` lists CPUs while free_cores counts physical cores. An idle node
  // with two threads per core has twice as many unallocated CPUs as free cores, and a core held
  // without its sibling leaves that CPU unallocated.
  EXPECT_GE(unallocated, node.free_cores());
}

// 32 threads grant and give back random requests for a bounded time. Each
// granted lease claims the CPUs of its cpuset and its consumable devices in a
// shared table: a CPU or device claimed twice means two leases hold it.
TEST(ResourceManager, ConcurrentLeasesNeverShare) {
  // Two sockets with two NUMA nodes each, four cores per node, two threads per
  // core: 16 usable cores, 32 CPUs, 1 GiB per node.
  const fixture::TopologySpec topology = fixture::RegularTopology({0, 1}, 2, 4, 2, 8);
  // One consumable device per NUMA node, so device requests spread the placements over the four
  // nodes.
  Fixture f(topology, DeviceTable{{"c", Devices({"c0", "c1", "c2", "c3"}, true, {0, 1, 2, 3})},
                                  {"n", Devices({"n0", "n1"}, false)}});
  ASSERT_NE(f.manager, nullptr);
  const auto start = f.Take();
  // Confirms the size the test counts on, 2 * 2 * 4 cores, before any thread starts.
  ASSERT_EQ(start.free.cpu().cores(), 16u);

  constexpr int kThreads = 32;
  constexpr int kMaxRounds = 200000;
  // The run ends after three seconds or kMaxRounds rounds per thread, whichever comes first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);

  // One slot per CPU: 0 is unclaimed, otherwise it holds the claiming thread's index plus one, so
  // that thread 0 can be told from a free slot.
  std::array<std::atomic<int>, 32> cpu_owner{};
  std::mutex device_mutex;
  // Guarded by device_mutex; an entry exists only while some lease claims that device.
  std::map<std::string, int> device_owner;
  std::atomic<int> violations{0};
  std::atomic<int> granted{0};
  std::atomic<int> refused{0};
  // Gives each attempt a new id, so that threads never meet on the same lease.
  std::atomic<int> next_lease{1};

  // A lease this thread was granted, with the request that Release needs and the claims to take
  // back first.
  struct Held {
    std::string id;
    api::Resource request;
    std::vector<uint64_t> cpus;
    std::vector<std::string> devices;
  };

  auto worker = [&](int index) {
    // Seeded by thread index, so a thread draws the same numbers in each run; how the threads
    // interleave still varies.
    std::mt19937 rng(1234 + index);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<Held> held;

    auto release = [&](std::size_t i) {
      // Moved out before the erase, which destroys or overwrites the element at this position.
      Held h = std::move(held[i]);
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
      // Unclaim while the lease still holds everything, then give it back.
      for (uint64_t cpu : h.cpus) cpu_owner[cpu].store(0);
      {
        std::lock_guard lock(device_mutex);
        for (const auto& d : h.devices) device_owner.erase(d);
      }
      f.manager->Release(h.id, &h.request);
    };

    for (int round = 0; round < kMaxRounds && std::chrono::steady_clock::now() < deadline;
         ++round) {
      if (pick(0, 9) == 0) {
        // Works on a copy, so the other threads carry on while the sums are checked.
        ExpectConsistent(f.manager->GetNodeResource());
        (void)f.manager->GetFreeResource();
      }
      // A thread keeps at most three leases. With 32 threads wanting at least a core each on a
      // node of 16, both grants and refusals are bound to occur.
      if (!held.empty() && (held.size() >= 3 || pick(0, 1) == 0)) {
        release(static_cast<std::size_t>(pick(0, static_cast<int>(held.size()) - 1)));
        continue;
      }
      Req r;
      r.cores = static_cast<uint32_t>(pick(1, 4));
      // Between 32 and 128 MiB, small against a node's memory.
      r.bytes = static_cast<uint64_t>(pick(1, 4)) * 32 * kMiB;
      r.by_core = pick(0, 3) == 0;
      r.threads = pick(0, 1) == 0;
      static constexpr api::CpuAffinity kAffinities[] = {
          api::CPU_AFFINITY_UNSPECIFIED, api::CPU_AFFINITY_NUMA, api::CPU_AFFINITY_SOCKET,
          api::CPU_AFFINITY_CORE};
      r.affinity = kAffinities[pick(0, 3)];
      // Half of the socket requests name a socket count, 1 or 2, which stays within the two
      // sockets of this topology.
      if (r.affinity == api::CPU_AFFINITY_SOCKET && pick(0, 1) == 0) {
        r.sockets = static_cast<uint32_t>(pick(1, 2));
        r.cores = static_cast<uint32_t>(pick(1, 2));
      }
      if (int c = pick(0, 2); c > 0) r.devices.emplace_back("c", c);
      if (pick(0, 3) == 0) r.devices.emplace_back("n", 1);
      // Rare, because an exclusive request needs an idle node and is mostly refused here.
      r.exclusive = pick(0, 49) == 0;
      const bool dry_run = pick(0, 9) == 0;

      Held h;
      h.id = "lease-" + std::to_string(next_lease.fetch_add(1));
      h.request = Make(r);
      auto got = f.manager->Acquire(h.id, &h.request, dry_run);
      if (!got) {
        // A refusal is a normal outcome on a crowded node and not a violation.
        refused.fetch_add(1);
        continue;
      }
      // A dry run holds nothing, so there is nothing to configure, claim or release.
      if (dry_run) continue;
      granted.fetch_add(1);
      RecordingSpec spec;
      auto configured = f.manager->Config(h.id, &h.request, spec);
      if (!configured || !spec.cpus_) {
        violations.fetch_add(1);
        ADD_FAILURE() << "config of a granted lease failed";
        continue;
      }
      // Expands the written list into single CPUs, for example "0-1,8-9" into 0, 1, 8 and 9.
      auto cpus = ParseUintList(*spec.cpus_);
      if (!cpus) {
        violations.fetch_add(1);
        continue;
      }
      h.cpus = *cpus;
      for (uint64_t cpu : h.cpus) {
        // Reset for each CPU, because a failed exchange overwrites it with the owner it found. The
        // range check comes first so that the array is not indexed past its end. The strong form
        // is needed: a weak exchange may fail without cause and would count as a false violation.
        int expected = 0;
        if (cpu >= cpu_owner.size() ||
            !cpu_owner[cpu].compare_exchange_strong(expected, index + 1)) {
          violations.fetch_add(1);
          ADD_FAILURE() << "CPU " << cpu << " held by two leases";
        }
      }
      {
        std::lock_guard lock(device_mutex);
        for (const auto& d : spec.devices_) {
          if (!d.starts_with("c/")) continue;  // shared devices may be held by many
          // emplace leaves an existing entry alone and returns false in `second`, which means that
          // another lease still claims this device.
          if (!device_owner.emplace(d, index).second) {
            violations.fetch_add(1);
            ADD_FAILURE() << "device " << d << " held by two leases";
          }
          h.devices.push_back(d);
        }
      }
      held.push_back(std::move(h));
    }
    while (!held.empty()) release(held.size() - 1);
  };

  std::vector<std::jthread> threads;
  // The worker refers to this function's locals, so the threads have to be joined before any of
  // them goes out of scope.
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
  threads.clear();  // joins

  EXPECT_EQ(violations.load(), 0);
  // Stored with the test result, to show how much contention a run really had.
  RecordProperty("granted", granted.load());
  RecordProperty("refused", refused.load());
  // Shows that the run did real work: more grants than threads, and at least one refusal.
  EXPECT_GT(granted.load(), kThreads);
  EXPECT_GT(refused.load(), 0);
  // The workers release their remaining leases before they end, so cores, memory, devices and the
  // exclusive flag must be back at their starting values.
  Fixture::ExpectSame(start, f.Take());
}

}  // namespace
}  // namespace ow::resource
