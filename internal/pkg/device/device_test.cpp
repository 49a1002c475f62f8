/*
 * Checks how the device manager collects, reserves, configures and releases devices, with
 * in-memory plug-ins and loaders in place of real ones. A fixture builds fake plug-ins from device
 * tables, puts them behind one loader and runs Init, after which a test acquires leases and reads
 * the results through the counts and a shared log of Config calls. The counts tell how many
 * devices are free; the log tells which ones a lease holds, so tests that care about identity call
 * Config and inspect the identifiers.
 */
#include "internal/pkg/device/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ow::device {
namespace {

using orbweave::api::v1::Resource;
using plugin::Device;
using plugin::DeviceTable;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

class NullSpec final : public plugin::RuntimeSpecEditor {
 public:
  void SetCpusetCpus(const std::string&) override {}
  void SetCpusetMems(const std::string&) override {}
  void SetMemoryLimit(int64_t) override {}
  void AddDevice(const plugin::DeviceNode&) override {}
};

// Kind of the fakes' start and init failures, to see that it reaches the manager's caller.
constexpr std::string_view kFakeFailure = "device_test.failure";

// One recorded Config call. The identifiers are copied because the manager builds that list in a
// local variable; the editor is kept as a pointer, for comparing addresses.
struct ConfigCall {
  std::string plugin;
  std::vector<std::string> ids;
  plugin::RuntimeSpecEditor* spec;
};

// A plug-in with a fixed table that records every Config call in a shared log.
class FakePlugin final : public plugin::DevicePlugin {
 public:
  FakePlugin(std::string name, DeviceTable table, std::shared_ptr<std::vector<ConfigCall>> log)
      : name_(std::move(name)), table_(std::move(table)), log_(std::move(log)) {}

  // Logs before it looks at the configured error, so a failing call is in the log too and tests
  // can count how far the manager got.
  Result<> Config(const std::vector<std::string>& ids, plugin::RuntimeSpecEditor& spec) override {
    log_->push_back(ConfigCall{name_, ids, &spec});
    if (!config_error_.empty()) return Fail(config_error_);
    return {};
  }
  Result<DeviceTable> Init() override {
    ++init_calls_;
    if (!init_error_.empty()) return Fail(Error(init_error_).WithKind(kFakeFailure));
    return table_;
  }

  std::string name_;
  DeviceTable table_;
  std::shared_ptr<std::vector<ConfigCall>> log_;
  // An empty text means success. Config reads it on each call, so a test can set it after Init has
  // already passed.
  std::string config_error_;
  std::string init_error_;
  int init_calls_ = 0;
};

// A loader that hands out a prepared list, or fails once start_error_ is set. The call counters
// show whether the manager reached it and whether it asked it to stop.
class FakeLoader final : public plugin::Loader {
 public:
  FakeLoader(std::string name, std::vector<std::shared_ptr<plugin::DevicePlugin>> plugins)
      : name_(std::move(name)), plugins_(std::move(plugins)) {}
  std::string Name() const override { return name_; }
  Result<std::vector<std::shared_ptr<plugin::DevicePlugin>>> Start() override {
    ++start_calls_;
    if (!start_error_.empty()) return Fail(Error(start_error_).WithKind(kFakeFailure));
    return plugins_;
  }
  Result<> Stop() override {
    ++stop_calls_;
    return {};
  }

  std::string name_;
  std::vector<std::shared_ptr<plugin::DevicePlugin>> plugins_;
  std::string start_error_;
  int start_calls_ = 0;
  int stop_calls_ = 0;
};

// Builds devices that share one NUMA node and one consumable flag. The default node of -1 stands
// for an unknown node, which the manager leaves out of the preference.
std::vector<Device> Devices(std::initializer_list<const char*> ids, bool consumable,
                            int8_t numa_node = -1) {
  std::vector<Device> devices;
  for (const char* id : ids) {
    devices.push_back(Device{.id = id, .numa_node = numa_node, .consumable = consumable});
  }
  return devices;
}

// The counts go into a protobuf map, so a name given twice keeps its last count and the order of
// the arguments is lost; the manager sorts the names itself.
Resource Request(std::initializer_list<std::pair<const char*, uint32_t>> counts) {
  Resource resource;
  for (const auto& [name, count] : counts) (*resource.mutable_devices())[name] = count;
  return resource;
}

// A manager over one loader holding one plug-in per given table.
struct Fixture {
  // Initialises the manager, so tests start with a filled device table. The log's default
  // initialiser has run before this body, although the member is declared below, so the plug-ins
  // can share it.
  explicit Fixture(std::vector<std::pair<std::string, DeviceTable>> plugins) {
    std::vector<std::shared_ptr<plugin::DevicePlugin>> list;
    for (auto& [name, table] : plugins) {
      auto p = std::make_shared<FakePlugin>(name, std::move(table), log);
      this->plugins.push_back(p);
      list.push_back(p);
    }
    loader = std::make_shared<FakeLoader>("fake", std::move(list));
    manager = NewDeviceManager({loader});
    auto init = manager->Init();
    // EXPECT_TRUE evaluates the streamed message only on failure, so error() is not called on a
    // successful result.
    EXPECT_TRUE(init.has_value()) << init.error().Text();
  }

  // One log for all plug-ins, so the order of its entries is the order of calls across plug-ins.
  std::shared_ptr<std::vector<ConfigCall>> log = std::make_shared<std::vector<ConfigCall>>();
  std::vector<std::shared_ptr<FakePlugin>> plugins;
  std::shared_ptr<FakeLoader> loader;
  std::unique_ptr<Manager> manager;
};

TEST(DeviceManagerInit, StartsLoadersInOrderAndNeverStopsThem) {
  auto log = std::make_shared<std::vector<ConfigCall>>();
  auto a = std::make_shared<FakePlugin>("a", DeviceTable{{"x", Devices({"1", "2"}, true)}}, log);
  auto b = std::make_shared<FakePlugin>("b", DeviceTable{{"y", Devices({"3"}, false)}}, log);
  auto first =
      std::make_shared<FakeLoader>("first", std::vector<std::shared_ptr<plugin::DevicePlugin>>{a});
  auto second =
      std::make_shared<FakeLoader>("second", std::vector<std::shared_ptr<plugin::DevicePlugin>>{b});
  auto manager = NewDeviceManager({first, second});
  ASSERT_TRUE(manager->Init().has_value());
  EXPECT_EQ(first->start_calls_, 1);
  EXPECT_EQ(second->start_calls_, 1);
  EXPECT_EQ(a->init_calls_, 1);
  EXPECT_EQ(b->init_calls_, 1);
  EXPECT_EQ(first->stop_calls_ + second->stop_calls_, 0);
  EXPECT_THAT(manager->GetTotalDevicesCount(), ElementsAre(Pair("x", 2u), Pair("y", 1u)));
}

TEST(DeviceManagerInit, LoaderFailureStopsLaterLoaders) {
  auto first =
      std::make_shared<FakeLoader>("static", std::vector<std::shared_ptr<plugin::DevicePlugin>>{});
  first->start_error_ = "bad file";
  auto second =
      std::make_shared<FakeLoader>("auto", std::vector<std::shared_ptr<plugin::DevicePlugin>>{});
  auto manager = NewDeviceManager({first, second});
  auto init = manager->Init();
  ASSERT_FALSE(init.has_value());
  EXPECT_EQ(init.error().Text(), "while starting plugin loader static: bad file");
  // The kind given by the loader survives the wrapping, so callers can match the cause although
  // the text has gained a prefix.
  EXPECT_TRUE(init.error().Is(kFakeFailure));
  EXPECT_EQ(second->start_calls_, 0);
}

TEST(DeviceManagerInit, PluginFailure) {
  auto log = std::make_shared<std::vector<ConfigCall>>();
  auto bad = std::make_shared<FakePlugin>("bad", DeviceTable{}, log);
  bad->init_error_ = "no bus";
  auto later = std::make_shared<FakePlugin>("later", DeviceTable{{"x", Devices({"1"}, true)}}, log);
  auto loader = std::make_shared<FakeLoader>(
      "auto", std::vector<std::shared_ptr<plugin::DevicePlugin>>{bad, later});
  auto manager = NewDeviceManager({loader});
  auto init = manager->Init();
  ASSERT_FALSE(init.has_value());
  EXPECT_EQ(init.error().Text(), "while initializing device plugin: no bus");
  EXPECT_TRUE(init.error().Is(kFakeFailure));
  EXPECT_EQ(later->init_calls_, 0);
}

TEST(DeviceManagerInit, NoLoadersMeansNoDevices) {
  auto manager = NewDeviceManager({});
  ASSERT_TRUE(manager->Init().has_value());
  EXPECT_THAT(manager->GetTotalDevicesCount(), IsEmpty());
  EXPECT_THAT(manager->GetFreeDevicesCount(), IsEmpty());
  Resource request = Request({{"gpu", 1}});
  auto got = manager->Acquire("l1", &request, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kErrNoSuchDevice));
}

// Two plug-ins offering the same name: the devices accumulate, and each plug-in configures
// only the devices it offered, even where identifiers repeat.
TEST(DeviceManagerInit, SharedNameDevicesAccumulateAndEachOwnerConfiguresItsOwn) {
  // The table for x becomes a and same from first, then b and same from second. A request for 3
  // takes the first three entries in that order, which splits the lease between both owners.
  Fixture f({{"first", DeviceTable{{"x", Devices({"a", "same"}, true)}}},
             {"second", DeviceTable{{"x", Devices({"b", "same"}, true)}}}});
  EXPECT_THAT(f.manager->GetTotalDevicesCount(), ElementsAre(Pair("x", 4u)));
  Resource request = Request({{"x", 3}});
  ASSERT_TRUE(f.manager->Acquire("l1", &request, false).has_value());
  NullSpec spec;
  ASSERT_TRUE(f.manager->Config("l1", &request, spec).has_value());
  // The lease's devices are grouped by owner, so three devices give two calls, in the order in
  // which the owners first appear in the lease.
  ASSERT_EQ(f.log->size(), 2u);
  EXPECT_EQ((*f.log)[0].plugin, "first");
  EXPECT_THAT((*f.log)[0].ids, ElementsAre("a", "same"));
  EXPECT_EQ((*f.log)[1].plugin, "second");
  EXPECT_THAT((*f.log)[1].ids, ElementsAre("b"));

  // Releasing frees the owner's device of a repeated identifier, not the first one's.
  Resource one = Request({{"x", 1}});
  f.manager->Release("l1", &request);
  ASSERT_TRUE(f.manager->Acquire("l2", &request, false).has_value());  // a, same(first), b
  ASSERT_TRUE(f.manager->Acquire("l3", &one, false).has_value());      // same(second)
  f.log->clear();
  ASSERT_TRUE(f.manager->Config("l3", &one, spec).has_value());
  ASSERT_EQ(f.log->size(), 1u);
  EXPECT_EQ((*f.log)[0].plugin, "second");
  f.manager->Release("l3", &one);
  // The count would be 1 even if Release had freed first's same by mistake. The l4 lease tells
  // them apart: it takes the first free entry, which is second's same only if l2 still holds
  // first's.
  EXPECT_THAT(f.manager->GetFreeDevicesCount(), ElementsAre(Pair("x", 1u)));
  ASSERT_TRUE(f.manager->Acquire("l4", &one, false).has_value());
  f.log->clear();
  ASSERT_TRUE(f.manager->Config("l4", &one, spec).has_value());
  ASSERT_EQ(f.log->size(), 1u);
  EXPECT_EQ((*f.log)[0].plugin, "second");
  EXPECT_THAT((*f.log)[0].ids, ElementsAre("same"));
}

TEST(DeviceManagerInit, NameWithoutDevicesIsUnknown) {
  Fixture f({{"p", DeviceTable{{"empty", {}}, {"x", Devices({"1"}, true)}}}});
  EXPECT_THAT(f.manager->GetTotalDevicesCount(), ElementsAre(Pair("x", 1u)));
  EXPECT_THAT(f.manager->GetFreeDevicesCount(), ElementsAre(Pair("x", 1u)));
  Resource request = Request({{"empty", 1}});
  auto got = f.manager->Acquire("l1", &request, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "allocation failed for empty: no such device");
  EXPECT_TRUE(got.error().Is(kErrNoSuchDevice));
}

TEST(DeviceManagerAcquire, TakesFirstFreeConsumableDevicesInTableOrder) {
  Fixture f({{"p", DeviceTable{{"x", Devices({"d0", "d1", "d2"}, true)}}}});
  Resource two = Request({{"x", 2}});
  ASSERT_TRUE(f.manager->Acquire("l1", &two, false).has_value());
  EXPECT_THAT(f.manager->GetFreeDevicesCount(), ElementsAre(Pair("x", 1u)));

  // One device is left and two are asked for: 1 < 2 refuses the request. The name is known, so the
  // error is of the no-free-device kind.
  auto refused = f.manager->Acquire("l2", &two, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "allocation failed for x: no free device");
  EXPECT_TRUE(refused.error().Is(kErrNoFreeDevice));
  EXPECT_FALSE(refused.error().Is(kErrNoSuchDevice));
  // Still 1: Acquire checks the whole request before it marks a device, so a refusal does not take
  // the remaining d2.
  EXPECT_THAT(f.manager->GetFreeDevicesCount(), ElementsAre(Pair("x", 1u)));

  // The refused lease holds nothing, and the first lease holds d0 and d1.
  NullSpec spec;
  ASSERT_TRUE(f.manager->Config("l2", &two, spec).has_value());
  EXPECT_THAT(*f.log, IsEmpty());
  ASSERT_TRUE(f.manager->Config("l1", &two, spec).has_value());
  ASSERT_EQ(f.log->size(), 1u);
  EXPECT_THAT((*f.log)[0].ids, ElementsAre("d0", "d1"));
  EXPECT_EQ((*f.log)[0].spec, &spec);

  // The one left is d2.
  Resource one = Request({{"x", 1}});
  ASSERT_TRUE(f.manager->Acquire("l3", &one, false).has_value());
  ASSERT_TRUE(f.manager->Config("l3", &one, spec).has_value());
  EXPECT_THAT(f.log->back().ids, ElementsAre("d2"));
}

TEST(DeviceManagerAcquire, NonConsumableDevicesAreShared) {
  Fixture f({{"p", DeviceTable{{"gpu", Devices({"/dev/nvidia0", "/dev/nvidia1"}, false)}}}});
  Resource two = Request({{"gpu", 2}});
  ASSERT_TRUE(f.manager->Acquire("l1", &two, false).has_value());
  // Both leases get both devices: Acquire marks only consumable entries as allocated, so the
  // entries of this name stay free whatever is held.
  ASSERT_TRUE(f.manager->Acquire("l2", &two, false).has_value());
  EXPECT_THAT(f.manager->GetFreeDevicesCount(), ElementsAre(Pair("gpu", 2u)));
  NullSpec spec;
  ASSERT_TRUE(f.manager->Config("l2", &two, spec).has_value());
  EXPECT_THAT(f.log->back().ids, ElementsAre("/dev/nvidia0", "/dev/nvidia1"));
  // Asking for more than exist still fails.
  Resource three = Request({{"gpu", 3}});
  auto got = f.manager->Acquire("l3", &three, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kErrNoFreeDevice));
}

TEST(DeviceManagerAcquire, DryRunReturnsThePreferenceAndKeepsNothing) {
  // a and b sit on node 1 and c on node 0, so taking all three gives 1, 1, 0: in the order taken,
  // neither sorted nor reduced to distinct nodes.
  std::vector<Device> devices = Devices({"a", "b"}, true, 1);
  devices.push_back(Device{.id = "c", .numa_node = 0, .consumable = true});
  Fixture f({{"p", DeviceTable{{"x", devices}}}});
  Resource three = Request({{"x", 3}});
  auto dry = f.manager->Acquire("l1", &three, true);
  ASSERT_TRUE(dry.has_value());
  EXPECT_THAT(*dry, ElementsAre(1, 1, 0));
  EXPECT_THAT(f.manager->GetFreeDevicesCount(), ElementsAre(Pair("x", 3u)));
  NullSpec spec;
  // A dry run leaves no record under l1, so there is nothing to configure and the same lease name
  // can be used for the real request below.
  ASSERT_TRUE(f.manager->Config("l1", &three, spec).has_value());
  EXPECT_THAT(*f.log, IsEmpty());

  auto real = f.manager->Acquire("l1", &three, false);
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ(*real, *dry);
  EXPECT_THAT(f.manager->GetFreeDevicesCount(), ElementsAre(Pair("x", 0u)));
}

TEST(DeviceManagerAcquire, UnknownNumaNodeAddsNothingToThePreference) {
  Fixture f({{"p", DeviceTable{{"x", Devices({"a", "b"}, true, -1)},
                               {"y", Devices({"c", "d"}, true, 1)}}}});
  // x is handled first and adds nothing, as its devices have node -1; y then adds 1 twice. The
  // result is shorter than the list of four devices taken.
  Resource request = Request({{"x", 2}, {"y", 2}});
  auto got = f.manager->Acquire("l1", &request, false);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got, ElementsAre(1, 1));
}

TEST(DeviceManagerAcquire, UnknownNameLeavesKnownNamesFree) {
  Fixture f({{"p", DeviceTable{{"x", Devices({"a", "b"}, true)}}}});
  // The manager goes through the names in sorted order, so x passes its check before zz-unknown
  // fails. Devices are taken in a second loop that starts after all names have passed, which is
  // why x keeps both free.
  Resource request = Request({{"x", 1}, {"zz-unknown", 1}});
  auto got = f.manager->Acquire("l1", &request, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "allocation failed for zz-unknown: no such device");
  EXPECT_TRUE(got.error().Is(kErrNoSuchDevice));
  EXPECT_THAT(f.manager->GetFreeDevicesCount(), ElementsAre(Pair("x", 2u)));
  NullSpec spec;
  ASSERT_TRUE(f.manager->Config("l1", &request, spec).has_value());
  EXPECT_THAT(*f.log, IsEmpty());
}

TEST(DeviceManagerAcquire, ZeroCountIsRefused) {
  Fixture f({{"p", DeviceTable{{"x", Devices({"a"}, true)}}}});
  Resource request = Request({{"x", 0}});
  // The zero check comes before the lookup of the name, so this text appears for known and unknown
  // names alike.
  auto got = f.manager->Acquire("l1", &request, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "you must request at least 1 device for x");
  EXPECT_THAT(f.manager->GetFreeDevicesCount(), ElementsAre(Pair("x", 1u)));
}

TEST(DeviceManagerAcquire, AbsentResourceAndNoDevices) {
  Fixture f({{"p", DeviceTable{{"x", Devices({"a"}, true)}}}});
  auto absent = f.manager->Acquire("l1", nullptr, false);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().Text(), "empty resource request, this shouldn't happen");

  // A resource that asks for CPU only is a valid request with no devices: it returns an empty
  // preference before anything is recorded, whereas a null resource is an error.
  Resource cpu_only;
  cpu_only.mutable_cpu()->set_cores(2);
  auto none = f.manager->Acquire("l1", &cpu_only, false);
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());
  NullSpec spec;
  ASSERT_TRUE(f.manager->Config("l1", &cpu_only, spec).has_value());
  EXPECT_THAT(*f.log, IsEmpty());

  auto config = f.manager->Config("l1", nullptr, spec);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().Text(), "empty resource request, this shouldn't happen");
  f.manager->Release("l1", nullptr);  // does nothing
}

TEST(DeviceManagerConfig, EachPluginGetsOnlyItsOwnDevices) {
  Fixture f({{"pa", DeviceTable{{"a", Devices({"1", "2"}, true)}}},
             {"pb", DeviceTable{{"b", Devices({"3", "4"}, false)}}}});
  // b asks for one of two devices and gets 3, the first in its table; 4 must not appear in the
  // call.
  Resource request = Request({{"a", 2}, {"b", 1}});
  ASSERT_TRUE(f.manager->Acquire("l1", &request, false).has_value());
  NullSpec spec;
  ASSERT_TRUE(f.manager->Config("l1", &request, spec).has_value());
  ASSERT_EQ(f.log->size(), 2u);
  // Config walks the device table, a map sorted by name, so a is configured before b.
  EXPECT_EQ((*f.log)[0].plugin, "pa");
  EXPECT_THAT((*f.log)[0].ids, ElementsAre("1", "2"));
  EXPECT_EQ((*f.log)[1].plugin, "pb");
  EXPECT_THAT((*f.log)[1].ids, ElementsAre("3"));
}

TEST(DeviceManagerConfig, PluginFailureIsReturnedUnchanged) {
  Fixture f({{"pa", DeviceTable{{"a", Devices({"1"}, true)}}},
             {"pb", DeviceTable{{"b", Devices({"2"}, true)}}}});
  // Set after Init, so start-up and Acquire succeed and only Config fails.
  f.plugins[0]->config_error_ = "device ID 1 not found";
  Resource request = Request({{"a", 1}, {"b", 1}});
  ASSERT_TRUE(f.manager->Acquire("l1", &request, false).has_value());
  NullSpec spec;
  auto got = f.manager->Config("l1", &request, spec);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "device ID 1 not found");
  EXPECT_EQ(f.log->size(), 1u);  // the later name is not configured
}

// Identifiers repeat across names: releasing or configuring one name's device
// must not reach the other name's device of the same identifier.
TEST(DeviceManagerRelease, MatchesNameAndIdentifier) {
  Fixture f({{"pa", DeviceTable{{"a", Devices({"0", "1"}, true)}}},
             {"pb", DeviceTable{{"b", Devices({"0", "1"}, true)}}}});
  Resource a = Request({{"a", 1}});
  Resource b = Request({{"b", 1}});
  // Both leases take identifier 0, each under its own name. Device 1 of each name stays free.
  ASSERT_TRUE(f.manager->Acquire("la", &a, false).has_value());
  ASSERT_TRUE(f.manager->Acquire("lb", &b, false).has_value());
  EXPECT_THAT(f.manager->GetFreeDevicesCount(), ElementsAre(Pair("a", 1u), Pair("b", 1u)));

  NullSpec spec;
  ASSERT_TRUE(f.manager->Config("lb", &b, spec).has_value());
  ASSERT_EQ(f.log->size(), 1u);
  EXPECT_EQ((*f.log)[0].plugin, "pb");
  EXPECT_THAT((*f.log)[0].ids, ElementsAre("0"));

  f.manager->Release("la", &a);
  // Releasing la raises a from 1 to 2 and leaves b at 1; a match on the identifier alone could not
  // keep b's 0 apart from a's.
  EXPECT_THAT(f.manager->GetFreeDevicesCount(), ElementsAre(Pair("a", 2u), Pair("b", 1u)));
  // b's device 0 is still held: the next lease of b gets device 1.
  ASSERT_TRUE(f.manager->Acquire("lb2", &b, false).has_value());
  ASSERT_TRUE(f.manager->Config("lb2", &b, spec).has_value());
  EXPECT_THAT(f.log->back().ids, ElementsAre("1"));
}

TEST(DeviceManagerRelease, RestoresCountsAndIgnoresUnknownLeases) {
  Fixture f({{"p", DeviceTable{{"x", Devices({"a", "b", "c"}, true)}}}});
  Resource two = Request({{"x", 2}});
  ASSERT_TRUE(f.manager->Acquire("l1", &two, false).has_value());
  f.manager->Release("unknown", &two);
  EXPECT_THAT(f.manager->GetFreeDevicesCount(), ElementsAre(Pair("x", 1u)));
  f.manager->Release("l1", &two);
  EXPECT_THAT(f.manager->GetFreeDevicesCount(), ElementsAre(Pair("x", 3u)));
  // The record is gone: nothing to configure, a second release changes nothing.
  NullSpec spec;
  ASSERT_TRUE(f.manager->Config("l1", &two, spec).has_value());
  EXPECT_THAT(*f.log, IsEmpty());
  // l2 takes a and b, the devices l1 held before. If l1's record had outlived its release, the
  // second release would free them under l2 and the count would be 3 instead of 1.
  ASSERT_TRUE(f.manager->Acquire("l2", &two, false).has_value());
  f.manager->Release("l1", &two);
  EXPECT_THAT(f.manager->GetFreeDevicesCount(), ElementsAre(Pair("x", 1u)));
}

struct CountCase {
  const char* name;
  std::vector<std::pair<const char*, uint32_t>> held;  // one lease per entry
  DeviceCounts free;
};

TEST(DeviceManagerCounts, Table) {
  const DeviceCounts total{{"c", 3}, {"n", 2}};
  // c is consumable with three devices, n is shared with two. In the "two leases" row 1 + 2 takes
  // all of c, leaving 0; in the last row n is leased twice and still counts 2.
  const std::vector<CountCase> cases = {
      {"idle", {}, {{"c", 3}, {"n", 2}}},
      {"one consumable", {{"c", 1}}, {{"c", 2}, {"n", 2}}},
      {"all consumable", {{"c", 3}}, {{"c", 0}, {"n", 2}}},
      {"two leases", {{"c", 1}, {"c", 2}}, {{"c", 0}, {"n", 2}}},
      {"shared never counted", {{"n", 2}, {"n", 1}}, {{"c", 3}, {"n", 2}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new manager per row, so lease names can start again at l0 and no reservation carries over.
    Fixture f({{"p", DeviceTable{{"c", Devices({"0", "1", "2"}, true)},
                                 {"n", Devices({"0", "1"}, false)}}}});
    int lease = 0;
    for (const auto& [name, count] : tc.held) {
      Resource request = Request({{name, count}});
      ASSERT_TRUE(f.manager->Acquire("l" + std::to_string(lease++), &request, false).has_value());
    }
    EXPECT_EQ(f.manager->GetTotalDevicesCount(), total);
    EXPECT_EQ(f.manager->GetFreeDevicesCount(), tc.free);
    for (int i = 0; i < lease; ++i) {
      // An empty request is enough: Release gives back what the lease's record lists and uses the
      // resource only for its null check.
      Resource any = Request({});
      f.manager->Release("l" + std::to_string(i), &any);
    }
    EXPECT_EQ(f.manager->GetFreeDevicesCount(), total);
  }
}

}  // namespace
}  // namespace ow::device
