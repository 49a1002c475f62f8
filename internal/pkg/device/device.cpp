#include "internal/pkg/device/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace ow::device {

const Error& ErrNoSuchDevice() {
  static const Error* const err = new Error(Error("no such device").WithKind(kErrNoSuchDevice));
  return *err;
}

const Error& ErrNoFreeDevice() {
  static const Error* const err = new Error(Error("no free device").WithKind(kErrNoFreeDevice));
  return *err;
}

Manager::~Manager() = default;

namespace {

using orbweave::api::v1::Resource;

// One entry of the device table.
struct allocatableDevice {
  std::string id;
  int8_t numa_node = -1;
  bool allocated = false;
  bool consumable = false;
  // The plug-in that offered the device: when two plug-ins offer devices under the same
  // name, each configures containers for its own devices only.
  plugin::DevicePlugin* owner = nullptr;
};

// A device taken for a lease. It keeps its resource name: device identifiers
// are unique only within a name, so a release or a configuration that matched
// the identifier alone would reach another name's device of the same identifier.
struct takenDevice {
  std::string name;
  std::string id;
  plugin::DevicePlugin* owner = nullptr;
};

struct allocation {
  std::vector<takenDevice> devices;
};

// The requested names in a fixed order, so that the same request always
// reports the same failure and configures its plug-ins in the same order.
std::vector<std::pair<std::string, uint32_t>> SortedRequest(const Resource& resource) {
  std::vector<std::pair<std::string, uint32_t>> request(resource.devices().begin(),
                                                        resource.devices().end());
  std::sort(request.begin(), request.end());
  return request;
}

class deviceManager final : public Manager {
 public:
  explicit deviceManager(std::vector<std::shared_ptr<plugin::Loader>> plugin_loaders)
      : plugin_loaders_(std::move(plugin_loaders)) {}

  Result<> Init() override {
    std::unique_lock lock(mutex_);
    for (const auto& loader : plugin_loaders_) {
      auto plugins = loader->Start();
      if (!plugins) {
        return Fail(Wrap("while starting plugin loader " + loader->Name(), plugins.error()));
      }
      for (const auto& plugin : *plugins) {
        auto table = plugin->Init();
        if (!table) {
          return Fail(Wrap("while initializing device plugin", table.error()));
        }
        plugins_.push_back(plugin);
        for (const auto& [name, offered] : *table) {
          // A name offered without devices gets no table entry, so it is
          // missing from the counts and refused as unknown.
          if (offered.empty()) continue;
          auto& entries = devices_[name];
          for (const auto& device : offered) {
            entries.push_back(allocatableDevice{.id = device.id,
                                                .numa_node = device.numa_node,
                                                .allocated = false,
                                                .consumable = device.consumable,
                                                .owner = plugin.get()});
          }
        }
      }
    }
    return {};
  }

  Result<std::vector<uint8_t>> Acquire(std::string_view lease_id, const Resource* resource,
                                       bool dry_run) override {
    if (resource == nullptr) return Fail("empty resource request, this shouldn't happen");
    std::vector<uint8_t> preference;
    if (resource->devices().empty()) return preference;

    const auto request = SortedRequest(*resource);
    std::unique_lock lock(mutex_);
    const DeviceCounts free = getFreeDevicesCount(false);
    for (const auto& [name, count] : request) {
      if (count == 0) return Fail(fmt::format("you must request at least 1 device for {}", name));
      auto it = free.find(name);
      if (it == free.end()) {
        return Fail(
            Error(fmt::format("allocation failed for {}: {}", name, ErrNoSuchDevice().Text()),
                  ErrNoSuchDevice()));
      }
      if (it->second < count) {
        return Fail(
            Error(fmt::format("allocation failed for {}: {}", name, ErrNoFreeDevice().Text()),
                  ErrNoFreeDevice()));
      }
    }

    allocation taken;
    for (const auto& [name, count] : request) {
      uint32_t left = count;
      for (auto& entry : devices_[name]) {
        if (left == 0) break;
        if (entry.allocated) continue;
        taken.devices.push_back(takenDevice{.name = name, .id = entry.id, .owner = entry.owner});
        if (!dry_run && entry.consumable) entry.allocated = true;
        if (entry.numa_node >= 0) preference.push_back(static_cast<uint8_t>(entry.numa_node));
        --left;
      }
    }
    if (!dry_run) allocations_[std::string(lease_id)] = std::move(taken);
    return preference;
  }

  Result<> Config(std::string_view lease_id, const Resource* resource,
                  plugin::RuntimeSpecEditor& spec) override {
    if (resource == nullptr) return Fail("empty resource request, this shouldn't happen");
    std::shared_lock lock(mutex_);
    auto record = allocations_.find(std::string(lease_id));
    if (record == allocations_.end()) return {};
    for (const auto& [name, entries] : devices_) {
      // The owners of the lease's devices of this name, in the order of the lease's list.
      std::vector<plugin::DevicePlugin*> owners;
      for (const auto& device : record->second.devices) {
        if (device.name == name &&
            std::find(owners.begin(), owners.end(), device.owner) == owners.end()) {
          owners.push_back(device.owner);
        }
      }
      for (plugin::DevicePlugin* owner : owners) {
        std::vector<std::string> ids;
        for (const auto& device : record->second.devices) {
          if (device.name == name && device.owner == owner) ids.push_back(device.id);
        }
        if (auto configured = owner->Config(ids, spec); !configured) return configured;
      }
    }
    return {};
  }

  void Release(std::string_view lease_id, const Resource* resource) override {
    if (resource == nullptr) return;
    std::unique_lock lock(mutex_);
    auto record = allocations_.find(std::string(lease_id));
    if (record == allocations_.end()) return;
    for (const auto& device : record->second.devices) {
      auto entries = devices_.find(device.name);
      if (entries == devices_.end()) continue;
      for (auto& entry : entries->second) {
        if (entry.id == device.id && entry.owner == device.owner) {
          entry.allocated = false;
          break;
        }
      }
    }
    allocations_.erase(record);
  }

  DeviceCounts GetFreeDevicesCount() override { return getFreeDevicesCount(true); }
  DeviceCounts GetTotalDevicesCount() override { return getTotalDevicesCount(true); }

 private:
  DeviceCounts getTotalDevicesCount(bool with_lock) {
    std::shared_lock lock(mutex_, std::defer_lock);
    if (with_lock) lock.lock();
    DeviceCounts counts;
    for (const auto& [name, entries] : devices_) {
      counts[name] = static_cast<uint32_t>(entries.size());
    }
    return counts;
  }

  DeviceCounts getFreeDevicesCount(bool with_lock) {
    std::shared_lock lock(mutex_, std::defer_lock);
    if (with_lock) lock.lock();
    DeviceCounts counts;
    for (const auto& [name, entries] : devices_) {
      counts[name] = static_cast<uint32_t>(
          std::count_if(entries.begin(), entries.end(),
                        [](const allocatableDevice& entry) { return !entry.allocated; }));
    }
    return counts;
  }

  std::shared_mutex mutex_;
  std::map<std::string, allocation> allocations_;
  // Every initialised plug-in, kept alive for the devices that point at it.
  std::vector<std::shared_ptr<plugin::DevicePlugin>> plugins_;
  std::map<std::string, std::vector<allocatableDevice>> devices_;
  std::vector<std::shared_ptr<plugin::Loader>> plugin_loaders_;
};

}  // namespace

std::unique_ptr<Manager> NewDeviceManager(
    std::vector<std::shared_ptr<plugin::Loader>> plugin_loaders) {
  return std::make_unique<deviceManager>(std::move(plugin_loaders));
}

}  // namespace ow::device
