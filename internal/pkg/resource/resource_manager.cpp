/*
 * Books a node's CPU, memory and devices against lease IDs and writes the booked share into a
 * runtime spec. Acquire asks the device manager first, feeds its preference into the node
 * placement, then commits that placement and stores it under the lease ID, where Config and
 * Release look it up. One mutex guards the node record, the allocation map and the exclusive flag:
 * Acquire and Release lock it exclusively, while Config and the getters share it.
 */
#include "internal/pkg/resource/resource_manager.h"

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "internal/pkg/logger/logger.h"

namespace ow::resource {

namespace api = orbweave::api::v1;

// Built on first use and never deleted, so the reference stays valid even while static objects are
// being destroyed.
const Error& ErrNoLeaseAllocation() {
  static const Error* const err =
      new Error(Error("no lease allocation").WithKind(kErrNoLeaseAllocation));
  return *err;
}

Result<std::unique_ptr<Manager>> NewManager(std::shared_ptr<device::Manager> device_manager) {
  return NewManagerBelow("", std::move(device_manager));
}

Result<std::unique_ptr<Manager>> NewManagerBelow(std::string_view root,
                                                 std::shared_ptr<device::Manager> device_manager) {
  if (device_manager == nullptr) return Fail("a device manager must be provided");
  auto node = getNodeResourceBelow(root);
  if (!node) return Fail(std::move(node.error()));
  // Init comes after the node read, so a failed read returns before this call has touched the
  // device manager.
  if (auto init = device_manager->Init(); !init) return Fail(std::move(init.error()));

  std::unique_ptr<Manager> manager(new Manager(std::move(*node), std::move(device_manager)));
  const api::Resource total = manager->GetTotalResource();
  nlohmann::json devices = nlohmann::json::object();
  for (const auto& [name, count] : total.devices()) devices[name] = count;
  logger::Debug("Resource manager initialization", logger::Uint("Cores", total.cpu().cores()),
                logger::Uint("Sockets", total.cpu().sockets()),
                logger::Uint("Memory", total.mem().bytes()),
                logger::String("Devices", devices.dump()));
  return manager;
}

Result<> Manager::Acquire(std::string_view lease_id, const api::Resource* resource, bool dry_run) {
  if (resource == nullptr) return {};
  std::unique_lock lock(mutex_);

  if (resource->exclusive()) {
    if (exclusive_) return Fail("could not get resource, exclusive mode in use");
    if (!allocations_.empty()) return Fail("could not set exclusive mode, other resources in use");
  }

  auto preference = device_manager_->Acquire(lease_id, resource, dry_run);
  if (!preference) return Fail(std::move(preference.error()));

  // A missing CPU or memory part is passed as null, which keeps "not requested" distinct from a
  // request whose fields are zero.
  auto placed =
      node_resource_.newAllocation(resource->has_cpu() ? &resource->cpu() : nullptr,
                                   resource->has_mem() ? &resource->mem() : nullptr, *preference);
  // A dry run ends here and reports only whether a placement was found; the node record and the
  // map stay as they were.
  if (dry_run) {
    if (!placed) return Fail(std::move(placed.error()));
    return {};
  }
  if (!placed) {
    // The devices were acquired above but no record exists yet, so a later Release would return
    // early and leave them held.
    device_manager_->Release(lease_id, resource);
    return Fail(std::move(placed.error()));
  }
  if (auto applied = node_resource_.Allocate(&*placed); !applied) {
    device_manager_->Release(lease_id, resource);
    return applied;
  }
  // Stored only once the node record has accepted the placement; the move must follow Allocate,
  // which reads it.
  allocations_.insert_or_assign(std::string(lease_id), std::move(*placed));
  if (resource->exclusive()) exclusive_ = true;
  return {};
}

void Manager::Release(std::string_view lease_id, const api::Resource* resource) {
  if (resource == nullptr) return;
  std::unique_lock lock(mutex_);
  auto record = allocations_.find(lease_id);
  // An unknown lease is a no-op, so a repeated release does not hand the same devices back twice.
  if (record == allocations_.end()) return;
  if (resource->exclusive()) exclusive_ = false;
  // A record that no longer matches the node record is dropped all the same.
  (void)node_resource_.Release(&record->second);
  device_manager_->Release(lease_id, resource);
  // Erased last, because the node release above works on a pointer into this entry.
  allocations_.erase(record);
}

Result<> Manager::Config(std::string_view lease_id, const api::Resource* resource,
                         device::plugin::RuntimeSpecEditor& spec) {
  if (resource == nullptr) return {};
  std::shared_lock lock(mutex_);
  auto record = allocations_.find(lease_id);
  // Checked before the first setter, so an unknown lease leaves the spec untouched.
  if (record == allocations_.end()) {
    return Fail(Error(fmt::format("lease ID {}: {}", lease_id, ErrNoLeaseAllocation().Text()),
                      ErrNoLeaseAllocation()));
  }
  const allocation& a = record->second;
  spec.SetCpusetCpus(a.getCpusString(node_resource_));
  spec.SetCpusetMems(a.getNumaString());
  spec.SetMemoryLimit(static_cast<int64_t>(a.memory));
  return device_manager_->Config(lease_id, resource, spec);
}

// Takes the lock itself, so it must not be called from a method that already holds it.
api::Resource Manager::GetTotalResource() {
  std::shared_lock lock(mutex_);
  api::Resource total;
  *total.mutable_cpu() = node_resource_.getCPUResource(false);
  *total.mutable_mem() = node_resource_.getMemResource(false);
  for (const auto& [name, count] : device_manager_->GetTotalDevicesCount()) {
    (*total.mutable_devices())[name] = count;
  }
  // Reports the current mode, not a capacity; GetFreeResource returns the same flag.
  total.set_exclusive(exclusive_);
  return total;
}

api::Resource Manager::GetFreeResource() {
  std::shared_lock lock(mutex_);
  api::Resource free;
  *free.mutable_cpu() = node_resource_.getCPUResource(true);
  *free.mutable_mem() = node_resource_.getMemResource(true);
  for (const auto& [name, count] : device_manager_->GetFreeDevicesCount()) {
    (*free.mutable_devices())[name] = count;
  }
  free.set_exclusive(exclusive_);
  return free;
}

api::NodeResource Manager::GetNodeResource() {
  std::shared_lock lock(mutex_);
  return node_resource_.Message();
}

}  // namespace ow::resource
