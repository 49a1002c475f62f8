// What the tests of the compute service share: device plug-ins of a table, a small node's
// topology, lease requests and the comparison of free resources.
#pragma once

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/device/plugin/plugin.h"
#include "internal/pkg/resource/recording_spec.h"
#include "lib/base/context.h"
#include "pkg/api/v1/vuzuvivoz.pb.h"
#include "tests/support/sysfs_fixture.h"

namespace ow::vuzuvivoz::node_fixture {

namespace gen = ::orbweave::api::v1;
using device::plugin::Device;
using device::plugin::DeviceNode;
using device::plugin::DeviceTable;

inline constexpr uint64_t kMiB = uint64_t{1} << 20;
inline constexpr char kGpu[] = "example.com/gpu";
inline constexpr char kShared[] = "example.com/shared";

using resource::fixture::RecordingSpec;

// Offers the devices of one resource name and configures each as "<name>/<id>".
class NamePlugin final : public device::plugin::DevicePlugin {
 public:
  NamePlugin(std::string name, std::vector<Device> devices)
      : name_(std::move(name)), devices_(std::move(devices)) {}
  Result<> Config(const std::vector<std::string>& ids,
                  device::plugin::RuntimeSpecEditor& spec) override {
    for (const auto& id : ids) spec.AddDevice(DeviceNode{.path = name_ + "/" + id});
    return {};
  }
  Result<DeviceTable> Init() override { return DeviceTable{{name_, devices_}}; }

 private:
  std::string name_;
  std::vector<Device> devices_;
};

// One plug-in per resource name of the table.
class TableLoader final : public device::plugin::Loader {
 public:
  explicit TableLoader(const DeviceTable& table) {
    for (const auto& [name, devices] : table) {
      plugins_.push_back(std::make_shared<NamePlugin>(name, devices));
    }
  }
  std::string Name() const override { return "table"; }
  Result<std::vector<std::shared_ptr<device::plugin::DevicePlugin>>> Start() override {
    return plugins_;
  }
  Result<> Stop() override { return {}; }

 private:
  std::vector<std::shared_ptr<device::plugin::DevicePlugin>> plugins_;
};

// Two sockets x two NUMA nodes x two cores x two threads: CPU c (0-7) is on
// node c/2 and socket c/4, its sibling is c+8; 512 MiB per node.
inline resource::fixture::TopologySpec SmallNode() {
  return resource::fixture::RegularTopology({0, 1}, 2, 2, 2, 4);
}

inline DeviceTable SmallDevices() {
  return DeviceTable{{kGpu, {Device{"0", 0, true}, Device{"1", 1, true}, Device{"2", 2, true}}},
                     // The same identifiers under another name: they must not be mixed up.
                     {kShared, {Device{"0", -1, false}, Device{"1", -1, false}}}};
}

inline gen::Resource Res(uint32_t cores, uint64_t bytes,
                         std::map<std::string, uint32_t> devices = {},
                         gen::CpuAffinity affinity = gen::CPU_AFFINITY_UNSPECIFIED,
                         bool threads = false) {
  gen::Resource r;
  r.mutable_cpu()->set_cores(cores);
  r.mutable_cpu()->set_affinity(affinity);
  r.mutable_cpu()->set_threads(threads);
  r.mutable_mem()->set_bytes(bytes);
  for (const auto& [name, count] : devices) (*r.mutable_devices())[name] = count;
  return r;
}

inline gen::LeaseGrantRequest Request(int64_t ttl,
                                      std::optional<gen::Resource> resource = std::nullopt) {
  gen::LeaseGrantRequest r;
  r.set_ttl(ttl);
  if (resource) *r.mutable_resource() = *resource;
  return r;
}

inline bool IsUUIDv4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

inline void ExpectSameFree(const gen::ResourceShowResponse& a, const gen::ResourceShowResponse& b) {
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(a.free(), b.free()))
      << "before:\n"
      << a.free().DebugString() << "after:\n"
      << b.free().DebugString();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(a.node(), b.node()));
}

// The lease calls of a test fixture, on whatever serves them (the whole service, or the lease
// part alone: both take the same requests). The fixture names its target in LeaseTarget() and
// has a context `ctx`.
template <class Fixture>
class LeaseCallHelpers {
 public:
  gen::ResourceShowResponse Show() {
    gen::ResourceShowResponse reply;
    EXPECT_TRUE(Target().ResourceShow(Ctx(), {}, reply));
    return reply;
  }
  Result<std::string> Grant(const gen::LeaseGrantRequest& request) {
    gen::LeaseIDResponse reply;
    if (auto r = Target().LeaseGrant(Ctx(), request, reply); !r) return Fail(r.error());
    return reply.id();
  }
  Result<gen::LeaseShowResponse> ShowLease(const std::string& id) {
    gen::LeaseIDRequest request;
    request.set_id(id);
    gen::LeaseShowResponse reply;
    if (auto r = Target().LeaseShow(Ctx(), request, reply); !r) return Fail(r.error());
    return reply;
  }
  // call: the revoke's own context (a deadline, a cancellation), else the fixture's.
  Result<std::string> Revoke(const std::string& id, ContextPtr call = nullptr) {
    gen::LeaseIDRequest request;
    request.set_id(id);
    gen::LeaseIDResponse reply;
    if (auto r = Target().LeaseRevoke(call ? call : Ctx(), request, reply); !r) {
      return Fail(r.error());
    }
    return reply.id();
  }
  std::vector<std::string> ListIds() {
    gen::LeaseListResponse reply;
    EXPECT_TRUE(Target().LeaseList(Ctx(), {}, reply));
    std::vector<std::string> ids;
    for (const auto& l : reply.leases()) ids.push_back(l.id());
    return ids;
  }

 private:
  auto& Target() { return static_cast<Fixture&>(*this).LeaseTarget(); }
  const ContextPtr& Ctx() { return static_cast<Fixture&>(*this).ctx; }
};

}  // namespace ow::vuzuvivoz::node_fixture
