// The NVIDIA device plug-in: offers the node's GPU cards and prepares every container that
// receives some of them with the leased cards' nodes, all of the driver's control nodes, the
// vendor's tools, the persistence daemon's socket and the driver's libraries. Works on the
// host's real file system.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/pkg/device/plugin/plugin.h"

namespace ow::device::plugin::nvidia {

// The resource name under which every card is offered and leases ask for GPUs.
inline constexpr char kResourceName[] = "nvidia.com/gpu";

struct nvidiaController {
  std::string path;
  int64_t major = 0;
  int64_t minor = 0;
};

struct nvidiaCard {
  std::string path;
  uint16_t index = 0;  // the number after "/dev/nvidia"
  int64_t major = 0;
  int64_t minor = 0;
};

class Plugin final : public DevicePlugin {
 public:
  // Finds the cards and the control nodes; the resource name is offered even without cards.
  // Cards are not consumable: several leases may share one.
  Result<DeviceTable> Init() override;
  Result<> Config(const std::vector<std::string>& device_ids, RuntimeSpecEditor& spec) override;

 private:
  Result<> assignResources(const std::vector<std::string>& device_ids,
                           RuntimeSpecEditor& spec) const;

  std::vector<nvidiaController> controllers_;
  std::map<std::string, nvidiaCard> cards_;
};

}  // namespace ow::device::plugin::nvidia
