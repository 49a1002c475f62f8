/*
 * Builds a loader that hands out one newly made NVIDIA plug-in at each start, without probing the
 * host, and has nothing to undo when it stops.
 */
#include "internal/pkg/device/plugin/loader/auto/auto.h"

#include "internal/pkg/device/plugin/nvidia/nvidia.h"

namespace ow::device::plugin::autoloader {

class pluginLoader final : public Loader {
 public:
  std::string Name() const override { return "auto"; }
  Result<std::vector<std::shared_ptr<DevicePlugin>>> Start() override {
    return std::vector<std::shared_ptr<DevicePlugin>>{std::make_shared<nvidia::Plugin>()};
  }
  Result<> Stop() override { return {}; }
};

Result<std::shared_ptr<Loader>> NewPluginLoader(const std::vector<LoaderOpt>& options) {
  auto loader = std::make_shared<pluginLoader>();
  for (const auto& option : options) {
    // An empty std::function is skipped, since calling it would throw std::bad_function_call.
    if (option) option(*loader);
  }
  return loader;
}

}  // namespace ow::device::plugin::autoloader
