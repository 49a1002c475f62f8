/*
 * Builds the node's lease machinery bottom up and takes it down again. New feeds the device
 * loaders into a device manager and puts the resource manager over it, then adds the notifier over
 * the resource manager and the lease manager, which calls back into this object. Start, Stop,
 * StopNotifier and EndExpiry pass the agent's steps on to the last two.
 */
#include "internal/app/vuzuvivoz/leases.h"

#include <utility>

#include "internal/pkg/device/device.h"
#include "internal/pkg/device/plugin/loader/loaders.h"

namespace ow::vuzuvivoz {

Result<std::unique_ptr<Leases>> Leases::New(LeasesOptions options) {
  std::unique_ptr<Leases> l(new Leases(options.standalone, std::move(options.stop_containers)));
  // Device plug-ins serve leases, so standalone mode has none.
  std::vector<std::shared_ptr<device::plugin::Loader>> loaders;
  if (!l->standalone_) loaders = std::move(options.device_loaders);
  if (!l->standalone_ && loaders.empty()) {
    auto host_loaders = device::plugin::loader::NewHostLoaders(options.static_devices_config_path);
    if (!host_loaders) return Fail(std::move(host_loaders.error()));
    loaders = std::move(*host_loaders);
  }
  std::shared_ptr<device::Manager> device_manager = device::NewDeviceManager(std::move(loaders));
  auto resource_manager = resource::NewManagerBelow(options.sysfs_root, std::move(device_manager));
  if (!resource_manager) {
    return Fail(Wrap("failed to create resource manager ", std::move(resource_manager.error())));
  }
  l->resource_manager_ = std::move(*resource_manager);

  if (!l->standalone_) {
    l->schedule_notifier_ = std::make_unique<schedule::Notifier>(l->resource_manager_.get(),
                                                                 std::move(options.gossip_cluster));
  }
  l->lessor_ = std::make_unique<lease::Manager>(static_cast<lease::Collector*>(l.get()),
                                                std::move(options.clock));
  return l;
}

Leases::~Leases() { EndExpiry(); }

// Uses the notifier, which New makes only outside standalone mode.
Result<> Leases::Start() {
  lessor_->Start();
  return schedule_notifier_->Start();
}

void Leases::Stop() { lessor_->Stop(); }

void Leases::StopNotifier() { (void)schedule_notifier_->Stop(); }

// Leaves lessor_ null, so Enabled, Show, Start and Stop may not follow; a second call, such as the
// destructor's, does nothing.
void Leases::EndExpiry() { lessor_.reset(); }

}  // namespace ow::vuzuvivoz
