// The resource manager: the one owner of the node's CPU, memory and device
// bookkeeping. It discovers the node once, owns the device manager, turns each
// lease's resource request into a placement when the lease is granted, writes
// the placement into the runtime specification of the lease's containers,
// gives everything back when the lease ends, and answers the resource report.
//
// Lock order in the agent: lease table, then resource manager, then device
// manager. Config runs device plug-in code under the read lock, so plug-ins
// must not call back into the resource manager.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/pkg/device/device.h"
#include "internal/pkg/device/plugin/runtime_spec_editor.h"
#include "internal/pkg/resource/allocation.h"
#include "internal/pkg/resource/topology.h"
#include "lib/base/error.h"
#include "pkg/api/v1/vuzuvivoz.pb.h"

namespace ow::resource {

// Kind of ErrNoLeaseAllocation, for matching with Error::Is.
inline constexpr std::string_view kErrNoLeaseAllocation = "resource.ErrNoLeaseAllocation";

// "no lease allocation": Config for a lease that holds no CPU and memory.
const Error& ErrNoLeaseAllocation();

// A lease is named by its identifier and read through its requested resource
// ("cpu", "mem", "devices", "exclusive"), which may be absent (nullptr).
class Manager {
 public:
  // Reserves the lease's devices, cores and memory; a dry run only checks
  // that they are free. A refused request leaves no trace. An exclusive
  // request needs an idle node and refuses further exclusive requests while
  // it holds resources. Called while the lease table is locked.
  Result<> Acquire(std::string_view lease_id, const orbweave::api::v1::Resource* resource,
                   bool dry_run);
  // Gives back what the lease holds; a lease without an allocation changes nothing.
  void Release(std::string_view lease_id, const orbweave::api::v1::Resource* resource);
  // Writes the lease's CPU set, memory nodes and memory limit into `spec` and
  // has the device plug-ins add the lease's devices. A lease with a resource
  // but no allocation fails with an error that wraps ErrNoLeaseAllocation.
  Result<> Config(std::string_view lease_id, const orbweave::api::v1::Resource* resource,
                  device::plugin::RuntimeSpecEditor& spec);

  // The resource report: total and free CPU, memory and devices, with the
  // exclusive-mode flag; and a copy of the node record.
  orbweave::api::v1::Resource GetTotalResource();
  orbweave::api::v1::Resource GetFreeResource();
  orbweave::api::v1::NodeResource GetNodeResource();

 private:
  friend Result<std::unique_ptr<Manager>> NewManagerBelow(
      std::string_view root, std::shared_ptr<device::Manager> device_manager);

  Manager(nodeResource node, std::shared_ptr<device::Manager> device_manager)
      : node_resource_(std::move(node)), device_manager_(std::move(device_manager)) {}

  std::shared_mutex mutex_;
  nodeResource node_resource_;
  std::map<std::string, allocation, std::less<>> allocations_;
  std::shared_ptr<device::Manager> device_manager_;
  bool exclusive_ = false;
};

// Discovers the node from sysfs and initialises the device manager.
Result<std::unique_ptr<Manager>> NewManager(std::shared_ptr<device::Manager> device_manager);

// The same over a sysfs tree below `root` (a directory laid out like "/").
Result<std::unique_ptr<Manager>> NewManagerBelow(std::string_view root,
                                                 std::shared_ptr<device::Manager> device_manager);

}  // namespace ow::resource
