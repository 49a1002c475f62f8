// The agent's "compute" service: the implementation of VuzuvivozService. It answers the calls
// and passes each to the part that owns what it concerns: the node's leases and resources
// (Leases, leases.h), its containers (Containers, containers.h), their streams (Streams,
// streams.h) and the standalone bootstrap container (Bootstrap, bootstrap.h). It starts and
// stops them in the node's order.
//
// Calls this service does not implement yet answer through the API's default
// server ("method <Name> not implemented").
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/cluster/cluster.h"
#include "internal/pkg/service/handler.h"
#include "lib/base/error.h"
#include "pkg/api/v1/service_bases.h"

namespace ow::vuzuvivoz {

class Leases;
class Containers;
class Streams;
class Bootstrap;

// What the options set.
struct Settings {
  // The compute directory; empty keeps "/var/lib/orbweave/compute".
  std::string directory;
  // The static device plug-in file; may be empty.
  std::string static_devices_config_path;
  bool standalone = false;
  // The gossip membership: left at Stop, and announced through by the scheduler notifier.
  std::shared_ptr<cluster::Cluster> gossip_cluster;
};

// A setting applied to a new service, in order, before its parts are built. It is a factory
// option too, so that the agent's frame can pass it through the service factory without
// looking inside.
class Option final : public service::FactoryOption {
 public:
  explicit Option(std::function<Result<>(Settings&)> apply) : apply_(std::move(apply)) {}
  Result<> operator()(Settings& s) const { return apply_(s); }

 private:
  std::function<Result<>(Settings&)> apply_;
};
using OptionPtr = std::shared_ptr<Option>;

OptionPtr WithDirectory(std::string path);
OptionPtr WithStandaloneMode(bool standalone);
OptionPtr WithGossipCluster(std::shared_ptr<cluster::Cluster> gossip_cluster);
OptionPtr WithStaticDevicesConfig(std::string path);

namespace api = ::ow::api::v1;
namespace gen = ::orbweave::api::v1;

class Service final : public service::Handler,
                      public api::UnimplementedVuzuvivozServiceServer,
                      public api::AuthFuncOverrider {
 public:
  // Over its parts, made in the order the node needs them (see NewService). Container calls
  // (every method named "Container...") are refused with `container_refusal` unless it is
  // empty; the other calls are always served.
  Service(Settings settings, std::string container_refusal, std::unique_ptr<Leases> leases,
          std::unique_ptr<Containers> containers, std::unique_ptr<Streams> streams,
          std::unique_ptr<Bootstrap> bootstrap);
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

  // Containers.
  Result<void> ContainerCreate(const ContextPtr& ctx, const gen::ContainerCreateRequest& request,
                               gen::ContainerIDResponse& reply) override;
  Result<void> ContainerRun(const ContextPtr& ctx, const gen::ContainerCreateRequest& request,
                            gen::ContainerIDResponse& reply) override;
  Result<void> ContainerStart(const ContextPtr& ctx, const gen::ContainerIDRequest& request,
                              gen::ContainerIDResponse& reply) override;
  Result<void> ContainerStop(const ContextPtr& ctx, const gen::ContainerStopRequest& request,
                             gen::ContainerIDResponse& reply) override;
  Result<void> ContainerDelete(const ContextPtr& ctx, const gen::ContainerIDRequest& request,
                               gen::ContainerIDResponse& reply) override;
  Result<void> ContainerState(const ContextPtr& ctx, const gen::ContainerStateRequest& request,
                              gen::ContainerStateResponse& reply) override;
  Result<void> ContainerList(const ContextPtr& ctx, const api::Empty& request,
                             gen::ContainerListResponse& reply) override;
  Result<void> ContainerStat(const ContextPtr& ctx, const gen::ContainerIDRequest& request,
                             gen::ContainerStatResponse& reply) override;
  Result<void> ContainerUpdate(const ContextPtr& ctx, const gen::ContainerUpdateRequest& request,
                               gen::ContainerIDResponse& reply) override;

  // Streams of a container's processes, its log and its ports (refused with the container
  // calls); the bootstrap container.
  api::VuzuvivozStreamCalls* StreamCalls() override;
  Result<void> BootstrapInfo(const ContextPtr& ctx, const api::Empty& request,
                             gen::BootstrapInfoResponse& reply) override;

 private:
  // The refusal of container calls, when there is one.
  Result<void> admitContainerCall() const;

  const Settings settings_;
  // Why container calls are refused; empty when they are served.
  const std::string container_refusal_;
  // The stream calls while container calls are refused.
  api::RefusingStreamCalls refused_streams_;
  // Declared before the containers, whose stop tasks give the leases' resources back to the end.
  std::unique_ptr<Leases> leases_;
  std::unique_ptr<Containers> containers_;
  std::unique_ptr<Streams> streams_;
  std::unique_ptr<Bootstrap> bootstrap_;
};

// Builds the service; the first failing option or step ends construction with its error.
Result<std::unique_ptr<Service>> NewService(const std::vector<OptionPtr>& options);

}  // namespace ow::vuzuvivoz
