#include "internal/app/vuzuvivoz/service.h"

#include <utility>

#include "internal/app/vuzuvivoz/service_internal.h"
#include "internal/pkg/device/device.h"
#include "internal/pkg/device/plugin/loader/loaders.h"
#include "internal/pkg/logger/logger.h"
#include "internal/pkg/persistence/persistence.h"
#include "pkg/config/config.h"
#include "pkg/config/directories.h"

namespace ow::vuzuvivoz {

OptionPtr WithDirectory(std::string path) {
  return std::make_shared<Option>([path = std::move(path)](Service& s) -> Result<> {
    s.directory_ = path;
    return {};
  });
}

OptionPtr WithStandaloneMode(bool standalone) {
  return std::make_shared<Option>([standalone](Service& s) -> Result<> {
    s.standalone_ = standalone;
    return {};
  });
}

OptionPtr WithGossipCluster(std::shared_ptr<cluster::Cluster> gossip_cluster) {
  return std::make_shared<Option>(
      [gossip_cluster = std::move(gossip_cluster)](Service& s) -> Result<> {
        s.gossip_cluster_ = gossip_cluster;
        return {};
      });
}

OptionPtr WithStaticDevicesConfig(std::string path) {
  return std::make_shared<Option>([path = std::move(path)](Service& s) -> Result<> {
    s.static_devices_config_path_ = path;
    return {};
  });
}

Result<std::unique_ptr<Service>> NewService(const std::vector<OptionPtr>& options) {
  return ServiceBuilder::Build(options, Environment{});
}

Result<std::unique_ptr<Service>> ServiceBuilder::Build(const std::vector<OptionPtr>& options,
                                                       Environment environment) {
  std::unique_ptr<Service> s(new Service());
  for (const OptionPtr& option : options) {
    if (option == nullptr) continue;
    if (auto applied = (*option)(*s); !applied) return Fail(std::move(applied.error()));
  }
  if (s->directory_.empty()) s->directory_ = config::orbweaveDirectory.Path("compute");

  // Leases live in memory only; the "lease" store is opened (its directory made) and never used.
  if (auto lease_store = persistence::NewStore(s->directory_, "lease"); !lease_store) {
    return Fail(Wrap("failed to create lease persistence store ", std::move(lease_store.error())));
  }
  s->lessor_ = std::make_unique<lease::Manager>(s.get(), std::move(environment.clock));

  // Device plug-ins serve leases, so standalone mode has none.
  std::vector<std::shared_ptr<device::plugin::Loader>> loaders;
  if (!s->standalone_) loaders = std::move(environment.device_loaders);
  if (!s->standalone_ && loaders.empty()) {
    auto host_loaders = device::plugin::loader::NewHostLoaders(s->static_devices_config_path_);
    if (!host_loaders) return Fail(std::move(host_loaders.error()));
    loaders = std::move(*host_loaders);
  }
  std::shared_ptr<device::Manager> device_manager = device::NewDeviceManager(std::move(loaders));
  auto resource_manager =
      resource::NewManagerBelow(environment.sysfs_root, std::move(device_manager));
  if (!resource_manager) {
    return Fail(Wrap("failed to create resource manager ", std::move(resource_manager.error())));
  }
  s->resource_manager_ = std::move(*resource_manager);

  if (!s->standalone_) {
    s->schedule_notifier_ =
        std::make_unique<schedule::Notifier>(s->resource_manager_.get(), s->gossip_cluster_);
  }
  return s;
}

Service::~Service() {
  // The expiry task calls back into this service: end it before anything else goes.
  lessor_.reset();
}

Result<void> Service::Register(api::ServiceRegistrar& grpc, service::HttpRouter&) {
  api::RegisterVuzuvivozServiceServer(grpc, this);
  return {};
}

Result<void> Service::Start() {
  // The bootstrap container of standalone mode arrives with the container runtime.
  if (standalone_) return {};
  lessor_->Start();
  return schedule_notifier_->Start();
}

Result<void> Service::Stop() {
  // Standalone mode has no leases; its containers arrive with the container runtime.
  if (!standalone_) {
    // Ends expiry and hands the leases over, whose containers are then stopped.
    lessor_->Stop();
    (void)schedule_notifier_->Stop();
  }
  if (gossip_cluster_ != nullptr) return gossip_cluster_->Leave();
  return {};
}

void Service::stopContainers(const std::vector<lease::Lease>&) {}

}  // namespace ow::vuzuvivoz
