// The node's containers, made from SIF images: their state records, runtime, bundles,
// networks and init processes; the creation pipeline, the lifecycle calls and the teardown
// that leases, their expiry and the agent's stop bring about. Each container is held as its
// parts (Part, Held), which a failed creation, a delete and a lease's end take down alike. At
// construction, what an earlier run of the agent left of each part (its networks, containers
// of either runtime, found by their records, the records themselves and bundles) is removed.
//
// Leases are read through LeaseLookup; the stream calls use the parts (see Streams).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/app/vuzuvivoz/leases.h"
#include "internal/app/vuzuvivoz/network.h"
#include "internal/pkg/bundle/manager.h"
#include "internal/pkg/container/container.h"
#include "internal/pkg/container/state.h"
#include "internal/pkg/lease/lease.h"
#include "internal/pkg/logger/logger.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/event_loop.h"
#include "pkg/api/v1/service_bases.h"

namespace ow::vuzuvivoz {

namespace api = ::ow::api::v1;
namespace gen = ::orbweave::api::v1;

struct ContainersOptions;

class Containers {
 public:
  // One creation under way: what its steps have made so far.
  struct Creation;
  // One named step of a container's creation: a check that makes nothing, or the making of
  // one part, which the container holds from then on.
  class Step {
   public:
    virtual ~Step() = default;
    virtual std::string_view Name() const = 0;
    virtual Result<> Run(Containers& containers, Creation& creation) const = 0;
  };
  using Steps = std::vector<std::shared_ptr<const Step>>;
  // One part of a container, with the verbs every part has (see parts.h); the parts in the
  // order a creation makes them, which a container's end and the agent's start take down the
  // other way.
  class Part;
  using Parts = std::vector<std::shared_ptr<const Part>>;
  // One container as the agent holds it: the parts its creation made and what they hold. A
  // failed creation, a delete, a lease's end and what an earlier run left all go by its one
  // clean-up.
  struct Held;
  // The agent's own parts: network namespace, bundle, container, log, networks, process.
  static const Parts& ContainerParts();
  // The agent's own steps: request, lease, plan (every part's check), then one step per part
  // of `parts`.
  static Steps CreationSteps(const Parts& parts = ContainerParts());

  static Result<std::unique_ptr<Containers>> New(ContainersOptions options);
  // Waits for the stop tasks first.
  ~Containers();
  Containers(const Containers&) = delete;
  Containers& operator=(const Containers&) = delete;

  // The leases creations read, set once before the first call (the leases are made after the
  // containers, whose stop tasks they use).
  void UseLeases(LeaseLookup& leases) { leases_ = &leases; }

  // The lifecycle calls.
  Result<void> ContainerCreate(const ContextPtr& ctx, const gen::ContainerCreateRequest& request,
                               gen::ContainerIDResponse& reply);
  Result<void> ContainerRun(const ContextPtr& ctx, const gen::ContainerCreateRequest& request,
                            gen::ContainerIDResponse& reply);
  Result<void> ContainerStart(const ContextPtr& ctx, const gen::ContainerIDRequest& request,
                              gen::ContainerIDResponse& reply);
  Result<void> ContainerStop(const ContextPtr& ctx, const gen::ContainerStopRequest& request,
                             gen::ContainerIDResponse& reply);
  Result<void> ContainerDelete(const ContextPtr& ctx, const gen::ContainerIDRequest& request,
                               gen::ContainerIDResponse& reply);
  Result<void> ContainerState(const ContextPtr& ctx, const gen::ContainerStateRequest& request,
                              gen::ContainerStateResponse& reply);
  Result<void> ContainerList(const ContextPtr& ctx, const api::Empty& request,
                             gen::ContainerListResponse& reply);
  Result<void> ContainerStat(const ContextPtr& ctx, const gen::ContainerIDRequest& request,
                             gen::ContainerStatResponse& reply);
  Result<void> ContainerUpdate(const ContextPtr& ctx, const gen::ContainerUpdateRequest& request,
                               gen::ContainerIDResponse& reply);

  // The creation pipeline shared by ContainerCreate and ContainerRun: its named steps run in
  // order, each registering the undo of what it made on the creation's one guard.
  Result<std::shared_ptr<container::Container>> Create(const ContextPtr& ctx,
                                                       const gen::ContainerCreateRequest& request);
  // The container's status as its runtime sees it (asked only when the record may not be
  // trusted).
  Result<container::RuntimeStatus> RuntimeStatusOf(container::Container& c);
  // The same when the agent knows it without asking the runtime; else nothing.
  std::optional<container::RuntimeStatus> KnownStatusOf(container::Container& c);
  // A container as a call finds it: by its identifier ("no container with id <id>" when there
  // is none) and in one of the runtime statuses the call accepts; another status fails with
  // what `refusal` makes of it. A failure to read the status comes back unchanged.
  struct Found {
    std::shared_ptr<container::Container> container;
    container::RuntimeStatus status;
  };
  using Statuses = std::vector<container::RuntimeStatus>;
  static const Statuses kAnyStatus;
  // A container being made is found once the call that makes it has ended (a Run's start
  // included), waited for until `ctx` is done (without one, as long as it takes).
  Result<Found> Find(const std::string& id, const Statuses& accepted,
                     const std::function<Error(container::RuntimeStatus)>& refusal = {},
                     const Context* ctx = nullptr);
  // The same at once: nothing when the answer would wait for a creation under way or for the
  // runtime.
  std::optional<Result<Found>> FindAtOnce(
      const std::string& id, const Statuses& accepted,
      const std::function<Error(container::RuntimeStatus)>& refusal = {});
  // The runtime's container of `id` as its record holds it, not waited for: null when there is
  // none (none made yet, or deleted).
  std::shared_ptr<container::Container> ContainerOf(const std::string& id);
  // Every container the runtime holds for the agent.
  std::vector<std::shared_ptr<container::Container>> RuntimeContainers();
  // After a runtime call about `id` failed (see container::Factory::StatusAfterFailure); none
  // when the agent no longer holds its runtime's container.
  Result<std::optional<container::RuntimeStatus>> StatusAfterFailure(const std::string& id);

  // The parts; they stay until Close.
  container::Factory& Factory() { return *factory_; }
  container::StateManager& Records() { return *state_manager_; }
  container::ProcessManager& Processes() { return *process_manager_; }
  Networks& ContainerNetworks() { return *networks_; }

  // Starts one stop task per selected lease (group leases when `single` is clear, the others
  // when it is set), which stops and deletes its container. `then` runs in the task once the
  // container is gone, or with why it is not: what is left of it then stays listed, and is
  // taken down by later tries of the agent's own.
  void StopContainers(const std::vector<lease::Lease>& leases, bool single, ContainerEnd then = {});
  // The containers that announced an external service, newest first.
  void StopExternalServices();
  // Standalone mode, at the agent's stop: every container, each in a stop task.
  void StopAll();
  // Until the stop tasks started so far have ended.
  void WaitStopTasks();
  // Once no call comes any more: the stop tasks end (and the tries of clean-ups that failed),
  // then the runtime lets go of its helper process and mounts; stop tasks asked for later only
  // run their `then`.
  void Close();

 private:
  Containers(std::string directory, bool standalone, Parts parts, Steps creation_steps)
      : directory_(std::move(directory)),
        standalone_(standalone),
        parts_(std::move(parts)),
        creation_steps_(std::move(creation_steps)) {}

  class NetworkNamespacePart;
  class BundlePart;
  class RuntimePart;
  class LogPart;
  class NetworksPart;
  class ProcessPart;
  // A step that makes one part.
  class PartStep;
  // The creations of one identifier under way (under held_mu_). Once its lease has ended,
  // none of them may finish: each fails before its next step, and the end's own work (its
  // stop task, which gives the lease's resources back) starts only once the last of them has
  // undone what it made.
  struct Making {
    std::size_t count = 0;
    bool ended = false;
    std::vector<std::function<void()>> after;
  };
  // Held by a creation (and by ContainerRun's start) from before its first step until after
  // its undo.
  class MakingGuard;
  // The creation pipeline, with its identifier held by the caller's MakingGuard.
  Result<std::shared_ptr<container::Container>> create(const ContextPtr& ctx,
                                                       const gen::ContainerCreateRequest& request,
                                                       MakingGuard& making);
  // Whether a call is making `id`, under held_mu_.
  bool makingLocked(const std::string& id) const;
  // ContainerOf under held_mu_.
  std::shared_ptr<container::Container> containerLocked(const std::string& id) const;
  // Until no call is making `id` (see Find).
  Result<> waitMade(const std::string& id, const Context* ctx);
  // A found container in `status`, if the call accepts it.
  static Result<Found> accept(const std::string& id, std::shared_ptr<container::Container> c,
                              container::RuntimeStatus status, const Statuses& accepted,
                              const std::function<Error(container::RuntimeStatus)>& refusal);
  // A failure when the lease of a creation under way for `id` has ended.
  Result<> stillLeased(const std::string& id);
  // When creations of `id` are under way: they are told that its lease ended, `after` runs
  // once the last one has ended, and true comes back.
  bool afterCreations(const std::string& id, std::function<void()> after);
  // Runs `work` in a stop task; false (and nothing run) once closed.
  bool startTask(std::function<void()> work);
  // Starts the stop task of one lease (see StopContainers).
  void startStopTask(const lease::Lease& l, ContainerEnd then);
  // What a failed clean-up left of `held` is taken down by a try after `delay`, and by later
  // ones, each waiting twice as long (up to kLastRetry), until none is left or the agent stops.
  static constexpr std::chrono::seconds kFirstRetry{1};
  static constexpr std::chrono::seconds kLastRetry{60};
  // Only the first call of a container starts a series (`first`); its later tries continue it.
  void retryCleanUp(const std::string& id, std::shared_ptr<Held> held, std::chrono::seconds delay,
                    bool first = true);
  // No try starts any more.
  void endRetries();
  // Once a group lease and the containers of its members are gone, so are the group's
  // cgroups: by the end of the group or of its last member, whichever comes last.
  void endGroupCgroups(const lease::Lease& l);
  // A step that runs one of the member functions below.
  class MemberStep;
  // The request's checks and its specification (curated or OCI).
  Result<> readRequest(Creation& c);
  // The lease (or, standalone, the caller's name) and the identifier's checks.
  Result<> takeLease(Creation& c);
  // Every part's check of what the request asks of the node, before any part is made.
  Result<> planContainer(Creation& c);
  // The signal that stops the container: its image's stop signal, else SIGTERM.
  int stopSignal(const std::string& id);
  // The parts of a container that is not running go (see Held::CleanUp); a repeated call
  // finishes what an earlier one left.
  Result<> deleteContainer(const std::string& id);
  // The same for the container `parts` holds, once nothing of it is left no longer held.
  Result<> deleteHeld(const std::string& id, const std::shared_ptr<Held>& parts);
  // Null when nothing of `id` is held.
  std::shared_ptr<Held> heldParts(const std::string& id);
  // Stops one container with its own signal and timeout, and deletes it; what could not be
  // taken down comes back.
  Result<> stopContainer(const std::string& id);
  // The last act of a stop task: it hands its own handle over and joins the one that ended
  // before it, so at most one ended task is ever left unjoined.
  void retireStopTask(uint64_t serial);
  // The CNI network manager over the compute directory, told the agent's own ports.
  Result<std::unique_ptr<Networks>> newNetworks() const;
  // What an earlier run left of each container (its records, its runtime's directories) is held
  // as a leftover and taken down by the clean-up of a container's end; what cannot be removed
  // fails ("while removing <path>: <cause>").
  Result<> recoverContainers();
  // Runs the clean-up of each of `held`, a few side by side; the first failure comes back.
  Result<> cleanUpEach(const std::vector<std::pair<std::string, std::shared_ptr<Held>>>& held);
  // What an earlier run left of each part, taken down part by part, the last made first.
  Result<> recoverParts();
  // The loop that copies the output of the next container's init, taken in turn.
  EventLoop* relayLoop();

  const std::string directory_;
  const bool standalone_;
  // In the order a creation makes them.
  const Parts parts_;
  const Steps creation_steps_;
  LeaseLookup* leases_ = nullptr;
  // State records first, so that every other part can use them to the end.
  std::unique_ptr<container::StateManager> state_manager_;
  std::unique_ptr<container::Factory> factory_;
  std::unique_ptr<bundle::Manager> bundle_manager_;
  // How bundles are assembled, until the bundle manager starts.
  std::shared_ptr<ocibundle::tools::Steps> bundle_steps_;
  std::unique_ptr<Networks> networks_;
  // The init processes' output is copied on these, each container's on one of them: their
  // threads are all the relay takes however many containers run, and a container whose log
  // write stalls (its disk) holds only the others on its loop, where one loop for all would
  // hold every container's output. Declared before the processes, whose relays use them to
  // their end.
  std::vector<std::unique_ptr<EventLoop>> relay_loops_;
  std::atomic<std::size_t> next_relay_loop_{0};
  // The init processes' ends are waited for on this one (their pidfds): no output is copied
  // on it, so an end can wait there for its copies on a relay loop to finish.
  std::unique_ptr<EventLoop> exit_loop_;
  std::unique_ptr<container::ProcessManager> process_manager_;
  // Every container from the step that takes its identifier (the lease step) until its last
  // part is gone; calls that wait for one being made are woken on held_cv_.
  std::mutex held_mu_;
  std::condition_variable_any held_cv_;
  std::map<std::string, std::shared_ptr<Held>> held_;
  std::map<std::string, Making> making_;
  // Group leases that ended while cgroups of theirs were still in use.
  std::set<std::string> ended_groups_;
  uint64_t next_serial_ = 0;
  // The running stop tasks, each with its thread.
  std::mutex stop_tasks_mutex_;
  std::condition_variable stop_tasks_cv_;
  uint64_t next_stop_task_ = 0;
  std::map<uint64_t, std::thread> stop_tasks_;
  std::thread ended_stop_task_;  // the last one that ended
  bool closed_ = false;
  // Waits out the delays of retryCleanUp (under stop_tasks_mutex_ until closed).
  std::unique_ptr<EventLoop> retry_loop_;
};

struct ContainersOptions {
  // The compute directory: container roots, bundles, logs and network results live below it.
  std::string directory;
  // Containers are made without leases, under the caller's name.
  bool standalone = false;
  // The containers' state records.
  std::unique_ptr<container::StateManager> state_manager;
  // Where kata-runtime is looked up; lib::ocirt::KataSearchPath() when empty.
  std::string kata_search_path;
  // The crun program; crun's own path when empty.
  std::string crun;
  // The network steps of containers; the CNI network manager when unset.
  std::function<std::unique_ptr<Networks>()> networks;
  // The parts of a container, in the order a creation makes them; Containers::ContainerParts()
  // when empty.
  Containers::Parts parts;
  // The steps of a creation, in order; Containers::CreationSteps(parts) when empty.
  Containers::Steps creation_steps;
  // The steps of a bundle's assembly; the host's when unset.
  std::shared_ptr<ocibundle::tools::Steps> bundle_steps;
  // Starts the wait for a container's init process to end; container::WatchExit when unset.
  container::WaitStarter start_waiter;
};

}  // namespace ow::vuzuvivoz
