// The node's leases and the resources they hold: the lease manager, the resource manager and
// the scheduler notifier. Leases is the lease manager's collector: grants acquire resources,
// revocations and expiry have the lease's containers stopped and then give the resources back,
// and every change that concerns resources wakes the scheduler notifier (cluster mode only).
//
// What the containers do is not its business: it asks them to stop through the function it is
// given, and the container creation reads leases through LeaseLookup.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/cluster/cluster.h"
#include "internal/pkg/device/plugin/plugin.h"
#include "internal/pkg/lease/lease.h"
#include "internal/pkg/resource/resource_manager.h"
#include "internal/pkg/schedule/schedule.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "pkg/api/v1/service_bases.h"

namespace ow::vuzuvivoz {

namespace api = ::ow::api::v1;
namespace gen = ::orbweave::api::v1;

// What a container's creation reads of the node's leases.
class LeaseLookup {
 public:
  virtual ~LeaseLookup() = default;
  // Whether the lease manager has started.
  virtual bool Enabled() = 0;
  // A copy of one active lease.
  virtual Result<lease::Lease> Show(std::string_view id) = 0;
  // Writes a lease's cores, memory and devices into a container's OCI runtime settings.
  virtual resource::Manager* Resources() = 0;
};

// Runs once a lease's container is gone, or with why it could not be taken down.
using ContainerEnd = std::function<void(const lease::Lease&, const Result<>& taken_down)>;
// Stops and deletes the containers of the selected leases, each in a task of its own: group
// leases when `single` is clear, the others when it is set. `then`, when set, runs in a lease's
// task once its container is gone (or could not be taken down).
using ContainerStopper =
    std::function<void(const std::vector<lease::Lease>& leases, bool single, ContainerEnd then)>;

struct LeasesOptions {
  // Lease calls are refused, there are no device plug-ins and nothing is announced.
  bool standalone = false;
  // Discovery reads the topology below this directory ("" is the host's "/").
  std::string sysfs_root;
  // Device plug-in loaders outside standalone mode; the host's (with the static device file,
  // which may be empty) when none are given.
  std::vector<std::shared_ptr<device::plugin::Loader>> device_loaders;
  std::string static_devices_config_path;
  // The gossip membership the scheduler notifier announces through; may be null.
  std::shared_ptr<cluster::Cluster> gossip_cluster;
  // The lease manager's clock (whole Unix seconds); the system clock when empty.
  lease::SecondsClock clock;
  ContainerStopper stop_containers;
};

class Leases final : public LeaseLookup, private lease::Collector {
 public:
  // The resource manager over the node's topology and devices, the notifier and the lease
  // manager, whose one-second ticks start now; expiry waits for Start.
  static Result<std::unique_ptr<Leases>> New(LeasesOptions options);
  // The expiry task calls back into this object: it ends first.
  ~Leases() override;
  Leases(const Leases&) = delete;
  Leases& operator=(const Leases&) = delete;

  // The lease calls and the resource report.
  Result<void> LeaseGrant(const ContextPtr& ctx, const gen::LeaseGrantRequest& request,
                          gen::LeaseIDResponse& reply);
  // Answers once the revoked leases' containers are gone and their resources are back.
  Result<void> LeaseRevoke(const ContextPtr& ctx, const gen::LeaseIDRequest& request,
                           gen::LeaseIDResponse& reply);
  Result<void> LeaseShow(const ContextPtr& ctx, const gen::LeaseIDRequest& request,
                         gen::LeaseShowResponse& reply);
  Result<void> LeaseList(const ContextPtr& ctx, const api::Empty& request,
                         gen::LeaseListResponse& reply);
  Result<void> ResourceShow(const ContextPtr& ctx, const api::Empty& request,
                            gen::ResourceShowResponse& reply);

  // Cluster mode: starts expiry and the notifier.
  Result<> Start();
  // Cluster mode, at the agent's stop: ends expiry and hands every lease over, whose containers
  // are then stopped; their resources stay as they are and the scheduler is not told.
  void Stop();
  // Cluster mode, once the containers are gone: ends the notifier's task.
  void StopNotifier();
  // Ends the expiry task (also when Stop never ran).
  void EndExpiry();
  // Whether resource changes are announced to the scheduler: never in standalone mode.
  bool Announces() const { return schedule_notifier_ != nullptr; }

  // LeaseLookup
  bool Enabled() override { return lessor_->Enabled(); }
  Result<lease::Lease> Show(std::string_view id) override { return lessor_->Show(id); }
  resource::Manager* Resources() override { return resource_manager_.get(); }

 private:
  Leases(bool standalone, ContainerStopper stop_containers)
      : standalone_(standalone), stop_containers_(std::move(stop_containers)) {}

  // lease::Collector
  void OnLeaseExpire(std::vector<lease::Lease> leases) override;
  Result<> OnLeaseGrant(const lease::Lease& lease, bool dry_run) override;
  Result<> OnLeaseRevoke(const lease::Lease& lease) override;
  void OnLeaseStop(std::vector<lease::Lease> leases) override;

  // Gives back what `l` holds once its container is gone (and wakes the scheduler).
  void releaseLease(const lease::Lease& l);
  // A lease's resources are on their way back from the moment the lease leaves the table
  // until its stop task gave them back.
  void releaseBegins(const std::string& id);
  // `taken_down` tells whether the lease's container went.
  void releaseEnds(const std::string& id, const Result<>& taken_down);
  // A revocation under way, from before its leases are revoked until it has answered: why the
  // containers of its leases could not be taken down, when they could not.
  class Revoking {
   public:
    Revoking(Leases& leases, std::vector<std::string> ids);
    ~Revoking();
    Revoking(const Revoking&) = delete;
    Revoking& operator=(const Revoking&) = delete;
    // "container <id> could not be taken down: <why>" for each, joined by "; "; empty when
    // every one went.
    std::string NotTakenDown() const;

   private:
    Leases& leases_;
    const std::vector<std::string> ids_;
  };
  // Until none of `ids` is on its way back; false when `ctx` was done first.
  bool waitReleases(const std::vector<std::string>& ids, const Context& ctx);

  const bool standalone_;
  const ContainerStopper stop_containers_;
  // Declared before the lease manager and the notifier, which use it to the end.
  std::unique_ptr<resource::Manager> resource_manager_;
  std::unique_ptr<schedule::Notifier> schedule_notifier_;  // absent in standalone mode
  // Leases whose resources are on their way back, once per lease end.
  std::mutex releases_mutex_;
  std::condition_variable_any releases_cv_;
  std::multiset<std::string> releasing_;
  // The leases revocations wait for, and why the containers of some could not be taken down.
  std::multiset<std::string> revoking_;
  std::map<std::string, Error> not_taken_down_;
  std::unique_ptr<lease::Lessor> lessor_;
};

}  // namespace ow::vuzuvivoz
