// The device manager: collects the devices that the device plug-ins offer,
// reserves the requested number of devices of each resource name for a lease,
// and has the owning plug-ins configure the containers of that lease. It also
// reports the NUMA nodes of the devices it picked, which CPU placement takes as
// a preference.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/device/plugin/plugin.h"
#include "internal/pkg/device/plugin/runtime_spec_editor.h"
#include "lib/base/error.h"
#include "pkg/api/v1/vuzuvivoz.pb.h"

namespace ow::device {

// Kinds of ErrNoSuchDevice and ErrNoFreeDevice, for matching with Error::Is.
inline constexpr std::string_view kErrNoSuchDevice = "device.ErrNoSuchDevice";
inline constexpr std::string_view kErrNoFreeDevice = "device.ErrNoFreeDevice";

// "no such device": no plug-in offers a device under the requested name.
const Error& ErrNoSuchDevice();
// "no free device": fewer devices of the name are free than requested.
const Error& ErrNoFreeDevice();

// Resource name -> number of devices.
using DeviceCounts = std::map<std::string, uint32_t>;

// A lease is named by its identifier and read through its requested resource,
// which may be absent (nullptr); only the resource's "devices" table is read.
class Manager {
 public:
  virtual ~Manager();
  // Reserves the requested devices (marks nothing and records nothing on a dry
  // run) and returns the NUMA nodes of the devices taken, in the order taken,
  // repeats included. A refused request changes nothing.
  virtual Result<std::vector<uint8_t>> Acquire(std::string_view lease_id,
                                               const orbweave::api::v1::Resource* resource,
                                               bool dry_run) = 0;
  // Has each plug-in configure `spec` for the lease's devices of its names.
  // A lease without a record configures nothing.
  virtual Result<> Config(std::string_view lease_id, const orbweave::api::v1::Resource* resource,
                          plugin::RuntimeSpecEditor& spec) = 0;
  // Devices not held by a lease, per name; a non-consumable device is always free.
  virtual DeviceCounts GetFreeDevicesCount() = 0;
  virtual DeviceCounts GetTotalDevicesCount() = 0;
  // Starts the loaders and initialises their plug-ins; called once, before any lease.
  virtual Result<> Init() = 0;
  // Gives the lease's devices back; a lease without a record changes nothing.
  virtual void Release(std::string_view lease_id, const orbweave::api::v1::Resource* resource) = 0;
};

// A manager with empty tables over `plugin_loaders`, started in the given order by Init.
std::unique_ptr<Manager> NewDeviceManager(
    std::vector<std::shared_ptr<plugin::Loader>> plugin_loaders);

}  // namespace ow::device
