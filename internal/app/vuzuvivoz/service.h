// The agent's "compute" service: the implementation of VuzuvivozService. It
// owns the node's lease manager, resource manager and scheduler notifier, and
// is the lease manager's collector: grants acquire resources, revocations and
// expiry give them back, and every change that concerns resources wakes the
// scheduler notifier.
//
// Calls this service does not implement yet answer through the API's default
// server ("method <Name> not implemented").
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/cluster/cluster.h"
#include "internal/pkg/lease/lease.h"
#include "internal/pkg/resource/resource_manager.h"
#include "internal/pkg/schedule/schedule.h"
#include "internal/pkg/service/handler.h"
#include "lib/base/error.h"
#include "pkg/api/v1/service_bases.h"

namespace ow::vuzuvivoz {

class Service;

// A setting applied to a new service, in order, before its managers are
// built. It is a factory option too, so that the agent's frame can pass it
// through the service factory without looking inside.
class Option final : public service::FactoryOption {
 public:
  explicit Option(std::function<Result<>(Service&)> apply) : apply_(std::move(apply)) {}
  Result<> operator()(Service& s) const { return apply_(s); }

 private:
  std::function<Result<>(Service&)> apply_;
};
using OptionPtr = std::shared_ptr<Option>;

// The compute directory; empty keeps "/var/lib/orbweave/compute".
OptionPtr WithDirectory(std::string path);
OptionPtr WithStandaloneMode(bool standalone);
// The gossip membership: left at Stop, and announced through by the scheduler notifier.
OptionPtr WithGossipCluster(std::shared_ptr<cluster::Cluster> gossip_cluster);
// The static device plug-in file; may be empty.
OptionPtr WithStaticDevicesConfig(std::string path);

namespace api = ::ow::api::v1;
namespace gen = ::orbweave::api::v1;

class Service final : public service::Handler,
                      public api::UnimplementedVuzuvivozServiceServer,
                      public api::AuthFuncOverrider,
                      public lease::Collector {
 public:
  ~Service() override;

  // service::Handler
  std::string ID() const override { return "compute"; }
  Result<void> Ready() override { return {}; }
  Result<void> Register(api::ServiceRegistrar& grpc, service::HttpRouter& http) override;
  Result<void> Start() override;
  Result<void> Status() override { return {}; }
  Result<void> Stop() override;

  // Every caller is admitted.
  Result<ContextPtr> AuthFuncOverride(const ContextPtr& ctx, std::string_view) override {
    return ctx;
  }

  // Leases and resources.
  Result<void> LeaseGrant(const ContextPtr& ctx, const gen::LeaseGrantRequest& request,
                          gen::LeaseIDResponse& reply) override;
  Result<void> LeaseRevoke(const ContextPtr& ctx, const gen::LeaseIDRequest& request,
                           gen::LeaseIDResponse& reply) override;
  Result<void> LeaseShow(const ContextPtr& ctx, const gen::LeaseIDRequest& request,
                         gen::LeaseShowResponse& reply) override;
  Result<void> LeaseList(const ContextPtr& ctx, const api::Empty& request,
                         gen::LeaseListResponse& reply) override;
  Result<void> ResourceShow(const ContextPtr& ctx, const api::Empty& request,
                            gen::ResourceShowResponse& reply) override;

  // lease::Collector
  void OnLeaseExpire(std::vector<lease::Lease> leases) override;
  Result<> OnLeaseGrant(const lease::Lease& lease, bool dry_run) override;
  Result<> OnLeaseRevoke(const lease::Lease& lease) override;
  void OnLeaseStop(std::vector<lease::Lease> leases) override;

 private:
  friend OptionPtr WithDirectory(std::string);
  friend OptionPtr WithStandaloneMode(bool);
  friend OptionPtr WithGossipCluster(std::shared_ptr<cluster::Cluster>);
  friend OptionPtr WithStaticDevicesConfig(std::string);
  friend struct ServiceBuilder;

  Service() = default;

  // Stops and deletes the containers of `leases`; the containers arrive with
  // the container runtime, until then there is nothing to stop.
  void stopContainers(const std::vector<lease::Lease>& leases);

  std::string directory_;
  std::string static_devices_config_path_;
  bool standalone_ = false;
  std::shared_ptr<cluster::Cluster> gossip_cluster_;
  // Declared before the lease manager and the notifier, which use it to the end.
  std::unique_ptr<resource::Manager> resource_manager_;
  std::unique_ptr<schedule::Notifier> schedule_notifier_;  // absent in standalone mode
  std::unique_ptr<lease::Lessor> lessor_;
};

// Builds the service; the first failing option or step ends construction with its error.
Result<std::unique_ptr<Service>> NewService(const std::vector<OptionPtr>& options);

}  // namespace ow::vuzuvivoz
