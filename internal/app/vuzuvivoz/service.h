// The agent's "compute" service: the implementation of VuzuvivozService. The node's leases
// and resources are its Leases' (see leases.h); it makes, runs and removes the node's
// containers from SIF images: the creation pipeline, the lifecycle calls and the teardown that
// leases, their expiry and the agent's stop bring about.
//
// Calls this service does not implement yet answer through the API's default
// server ("method <Name> not implemented").
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/vuzuvivoz/container_gate.h"
#include "internal/app/vuzuvivoz/leases.h"
#include "internal/app/vuzuvivoz/network.h"
#include "internal/pkg/bundle/manager.h"
#include "internal/pkg/cluster/cluster.h"
#include "internal/pkg/container/container.h"
#include "internal/pkg/container/state.h"
#include "internal/pkg/iostream/iostream.h"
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
                      public api::AuthFuncOverrider {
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

  // Streams of a container's processes, its log and its ports; the bootstrap container.
  Result<void> ContainerExec(api::ServerBidiStream<gen::ContainerExecResponse,
                                                   gen::ContainerExecRequest>& stream) override;
  Result<void> ContainerAttach(api::ServerBidiStream<gen::ContainerAttachResponse,
                                                     gen::ContainerAttachRequest>& stream) override;
  Result<void> ContainerLog(const gen::ContainerLogRequest& request,
                            api::ServerWriterStream<gen::ContainerLogResponse>& stream) override;
  Result<void> ContainerPortForward(
      api::ServerBidiStream<gen::ContainerPortForwardResponse, gen::ContainerPortForwardRequest>&
          stream) override;
  Result<void> BootstrapInfo(const ContextPtr& ctx, const api::Empty& request,
                             gen::BootstrapInfoResponse& reply) override;

 private:
  friend OptionPtr WithDirectory(std::string);
  friend OptionPtr WithStandaloneMode(bool);
  friend OptionPtr WithGossipCluster(std::shared_ptr<cluster::Cluster>);
  friend OptionPtr WithStaticDevicesConfig(std::string);
  friend struct ServiceBuilder;

  Service() = default;

  // The creation pipeline shared by ContainerCreate and ContainerRun: its named steps run in
  // order, each registering the undo of what it made on the creation's one guard; the creation
  // hook is asked after each step.
  Result<std::shared_ptr<container::Container>> containerCreate(
      const ContextPtr& ctx, const gen::ContainerCreateRequest& request);
  struct Creation;
  struct CreationStep {
    std::string_view name;
    Result<> (Service::*run)(Creation&);
  };
  static const std::vector<CreationStep>& CreationSteps();
  // The request's checks and its specification (curated or OCI).
  Result<> readRequest(Creation& c);
  // The lease (or, standalone, the caller's name) and the identifier's checks.
  Result<> takeLease(Creation& c);
  Result<> makeNetworkNamespace(Creation& c);
  Result<> makeBundle(Creation& c);
  // The container of the placed specification: its state record and its runtime.
  Result<> makeContainer(Creation& c);
  Result<> openLog(Creation& c);
  Result<> joinNetworks(Creation& c);
  Result<> makeProcess(Creation& c);
  // The container's status as its runtime sees it (asked only when the record may not be
  // trusted).
  Result<container::RuntimeStatus> runtimeStatus(container::Container& c);
  // The signal that stops the container: its image's stop signal, else SIGTERM.
  int stopSignal(const std::string& id);
  // Every removal step of a container that is not running, each tried whatever the
  // others gave; the failures come back together. Steps already done are passed over,
  // so that a repeated call finishes what an earlier one left.
  Result<> deleteContainer(const std::string& id);
  // Stops one container with its own signal and timeout; with `remove`, deletes it too.
  void stopContainer(const std::string& id, bool remove);
  // Starts one stop task per selected lease: group leases when `single` is clear, the
  // others when it is set. `then` runs in the task once the container is stopped.
  void stopContainers(const std::vector<lease::Lease>& leases, bool single, bool remove,
                      std::function<void(const lease::Lease&)> then = {});
  void stopExternalServices();
  void addExternalService(const std::string& id);
  void removeExternalService(const std::string& id);
  // The CNI network manager over the compute directory, told the agent's own ports.
  Result<std::unique_ptr<Networks>> newNetworks() const;
  // Kills and removes the containers an earlier run left and destroys its state records.
  void cleanLeftovers();
  void waitStopTasks();

  // Streams and the bootstrap container.
  // The log stream attached to the container's init process.
  Result<std::shared_ptr<iostream::LogStream>> containerLogStream(const std::string& id);
  std::string bootstrapDir() const;
  std::string bootstrapImage() const;
  std::string bootstrapConfig() const;
  // In standalone mode at start: the bootstrap container, when its image is there.
  Result<> runBootstrapProcess();

  std::string directory_;
  std::string static_devices_config_path_;
  bool standalone_ = false;
  std::shared_ptr<cluster::Cluster> gossip_cluster_;
  // Declared before the containers, whose stop tasks give the leases' resources back.
  std::unique_ptr<Leases> leases_;
  // Containers: state records first, so that every other part can use them to the end.
  std::unique_ptr<container::StateManager> state_manager_;
  std::unique_ptr<container::Factory> factory_;
  std::unique_ptr<bundle::Manager> bundle_manager_;
  std::unique_ptr<Networks> networks_;
  std::unique_ptr<container::ProcessManager> process_manager_;
  // Why container calls are refused; empty when they are served. The gate registered in
  // front of the service refuses them.
  std::string container_refusal_;
  std::unique_ptr<ContainerGate> gate_;
  std::mutex external_services_mutex_;
  std::vector<std::string> external_services_;  // oldest first
  // The running stop tasks.
  std::mutex stop_tasks_mutex_;
  std::condition_variable stop_tasks_cv_;
  int stop_tasks_ = 0;
  // Asked after each creation step (see Environment::create_hook).
  std::function<Result<>(std::string_view step)> create_hook_;
};

// Builds the service; the first failing option or step ends construction with its error.
Result<std::unique_ptr<Service>> NewService(const std::vector<OptionPtr>& options);

}  // namespace ow::vuzuvivoz
