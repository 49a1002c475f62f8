// The interfaces between the device manager and the device plug-ins: a plug-in
// offers devices under one or more resource names and configures a container
// for the devices of its own that the container's lease holds; a loader yields
// the plug-ins that apply to this host.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/device/plugin/runtime_spec_editor.h"
#include "lib/base/error.h"

namespace ow::device::plugin {

// One device a plug-in offers.
struct Device {
  // Unique within its resource name.
  std::string id{};
  // The device's NUMA node, -1 when unknown.
  int8_t numa_node = -1;
  // A consumable device belongs to one lease at a time; any other can be given
  // to any number of leases at once.
  bool consumable = false;
};

// Resource name -> the devices offered under it, in the plug-in's order.
using DeviceTable = std::map<std::string, std::vector<Device>>;

class DevicePlugin {
 public:
  virtual ~DevicePlugin();
  // Configures the container's runtime specification for exactly `device_ids`
  // (devices of this plug-in, in allocation order).
  virtual Result<> Config(const std::vector<std::string>& device_ids, RuntimeSpecEditor& spec) = 0;
  // Discovers the plug-in's devices. Called once, before any Config.
  virtual Result<DeviceTable> Init() = 0;
};

class Loader {
 public:
  virtual ~Loader();
  // The loader's name, for messages.
  virtual std::string Name() const = 0;
  // The plug-ins that apply to this host.
  virtual Result<std::vector<std::shared_ptr<DevicePlugin>>> Start() = 0;
  virtual Result<> Stop() = 0;
};

}  // namespace ow::device::plugin
