// The container creation pipeline and the lifecycle calls on containers.
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/vuzuvivoz/containers.h"
#include "internal/app/vuzuvivoz/request.h"
#include "internal/pkg/errors/job_error.h"
#include "internal/pkg/iostream/iostream.h"
#include "internal/pkg/logger/logger.h"
#include "internal/pkg/ocibundle/injector/injector.h"
#include "internal/pkg/ocispec/generator.h"
#include "lib/base/rollback.h"
#include "lib/gocompat/gocompat.h"
#include "pkg/api/v1/server.h"

namespace ow::vuzuvivoz {

namespace specs = lib::ocirt::specs;
namespace injector = ocibundle::injector;

namespace {

std::string Annotation(std::string_view name) {
  return std::string(injector::kAnnotationPrefix) + std::string(name);
}

std::string AnnotationOf(const specs::Spec& spec, std::string_view name) {
  auto it = spec.annotations.find(Annotation(name));
  return it == spec.annotations.end() ? std::string() : it->second;
}

bool HasAnnotation(const specs::Spec& spec, std::string_view name) {
  return spec.annotations.contains(Annotation(name));
}

// A log file named by the caller: an absolute path, and either nothing yet or a regular file
// (never a link, a device or a pipe).
Result<> CheckLogPath(const std::string& path) {
  if (path.empty() || path[0] != '/') return Fail("log path " + path + " is not absolute");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail("log path " + path + ": " + lib::gocompat::ErrnoText(errno));
  }
  if (!S_ISREG(st.st_mode)) return Fail("log path " + path + " is not a regular file");
  return {};
}

bool HasEffectiveCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

std::string LimitText(uint64_t bytes) {
  return bytes == RLIM_INFINITY ? std::string("unlimited") : std::to_string(bytes) + " bytes";
}

// Raising a hard limit above the agent's own takes CAP_SYS_RESOURCE, which the root of some
// hosts lacks; the runtime's refusal then names neither the limit asked nor the one there is.
std::string LockedMemoryRefusal(const specs::Spec& spec) {
  if (!spec.process) return {};
  for (const specs::POSIXRlimit& limit : spec.process->rlimits) {
    if (limit.type != "RLIMIT_MEMLOCK") continue;
    rlimit own{};
    if (::getrlimit(RLIMIT_MEMLOCK, &own) != 0 || own.rlim_max == RLIM_INFINITY) return {};
    if (std::max(limit.hard, limit.soft) <= own.rlim_max) return {};
    if (HasEffectiveCapability(CAP_SYS_RESOURCE)) return {};
    return "cannot raise the locked-memory limit (RLIMIT_MEMLOCK) to " +
           LimitText(std::max(limit.hard, limit.soft)) + ": the agent's hard limit is " +
           LimitText(own.rlim_max) + " and it lacks CAP_SYS_RESOURCE to raise it";
  }
  return {};
}

}  // namespace

int Containers::stopSignal(const std::string& id) {
  if (auto bundle = bundle_manager_->GetBundle(id)) {
    const std::string name = bundle->GetImageConfig().stop_signal;
    if (!name.empty()) return lib::gocompat::SignalNumber(name, true);
  }
  return SIGTERM;
}

Result<container::RuntimeStatus> Containers::RuntimeStatusOf(container::Container& c) {
  using container::RuntimeStatus;
  if (c.Exited()) return RuntimeStatus::kStopped;
  if (!c.Created()) return RuntimeStatus::kCreated;
  // The agent alone starts its containers: until it has, crun need not be asked (asking costs
  // a crun run on every start).
  // Nor, once it has started one whose init it has not yet seen end: nothing of the agent
  // pauses a container, so it runs (asking would double the cost of an exec).
  if (auto record = state_manager_->Get(c.ID()); record) {
    if ((*record)->status() == gen::CONTAINER_STATUS_CREATED) return RuntimeStatus::kCreated;
    if ((*record)->status() == gen::CONTAINER_STATUS_RUNNING && c.Runtime().TrustsRunningRecord()) {
      return RuntimeStatus::kRunning;
    }
  }
  auto state = c.Runtime().State();
  if (!state) return Fail(state.error());
  return state->status;
}

const Containers::Statuses Containers::kAnyStatus = {
    container::RuntimeStatus::kUnknown, container::RuntimeStatus::kCreating,
    container::RuntimeStatus::kCreated, container::RuntimeStatus::kRunning,
    container::RuntimeStatus::kPausing, container::RuntimeStatus::kPaused,
    container::RuntimeStatus::kStopped};

Result<Containers::Found> Containers::Find(
    const std::string& id, const Statuses& accepted,
    const std::function<Error(container::RuntimeStatus)>& refusal) {
  auto c = factory_->LoadContainer(id);
  if (!c) return Fail(std::move(c.error()));
  auto status = RuntimeStatusOf(**c);
  if (!status) return Fail(std::move(status.error()));
  if (std::find(accepted.begin(), accepted.end(), *status) == accepted.end()) {
    const std::string text(container::StatusText(*status));
    if (!refusal) return Fail("container " + id + " is " + text);
    return Fail(refusal(*status));
  }
  return Found{std::move(*c), *status};
}

// A container's network part: its namespace, held here until its networks are joined and by
// the networks from then on.
struct Containers::NetworkPart {
  UniqueFd netns;
  bool joined = false;
};

Result<> Containers::Parts::CleanUp(const std::string& id, Containers& owner,
                                    const logger::Logger* log) {
  std::lock_guard lock(mu);
  std::vector<Error> failures;
  for (auto it = parts.rbegin(); it != parts.rend();) {
    if (auto r = it->clean_up(); !r) {
      if (log != nullptr) {
        if (it->log_id) {
          log->Error(it->failure, logger::String("id", id), logger::Err(r.error()));
        } else {
          log->Error(it->failure, logger::Err(r.error()));
        }
      }
      failures.push_back(std::move(r.error()));
      ++it;
      continue;
    }
    it = decltype(it)(parts.erase(std::next(it).base()));
  }
  // The record stays while any part does, so that a later delete still finds it and repeats
  // what failed.
  if (parts.empty() && recorded) {
    owner.factory_->DestroyRecord(id);
    recorded = false;
  }
  if (failures.empty()) return {};
  if (failures.size() == 1) return Fail(std::move(failures[0]));
  return Fail(iostream::CombineErrors(failures));
}

bool Containers::Parts::Empty() {
  std::lock_guard lock(mu);
  return parts.empty() && !recorded;
}

// One creation under way: what its steps have made so far, as the parts of the container. The
// guard comes last, so that the clean-up runs while everything it uses is still there.
struct Containers::Creation {
  Creation(Containers& owner, const ContextPtr& ctx, const gen::ContainerCreateRequest& r,
           CheckedRequest checked_request)
      : log(logger::GetLogger(*ctx)),
        request(r),
        id(r.lease_id()),
        checked(std::move(checked_request)),
        kind(checked.kind) {
    // What a failed creation made goes as a deleted container's parts do.
    undo.Add("clean up the parts", [this, &owner] { (void)parts->CleanUp(id, owner, &log); });
  }
  // A part made by a step, with the clean-up that takes it away again and what is logged
  // when that fails at a failed creation.
  void Add(std::string_view name, std::function<Result<>()> clean_up, std::string failure,
           bool log_id) {
    std::lock_guard lock(parts->mu);
    parts->parts.push_back({name, std::move(clean_up), std::move(failure), log_id});
  }

  logger::Logger log;
  const gen::ContainerCreateRequest& request;
  const std::string& id;
  // The request as checked before the first step.
  CheckedRequest checked;
  // The runtime, picked here once.
  const container::RuntimeKind kind;
  // The one specification: every step edits it, and the bundle writes it once, last.
  std::shared_ptr<specs::Spec> spec = std::make_shared<specs::Spec>();
  lease::Lease lease;
  container::Lease placement{""};
  std::string log_path;
  std::string user_spec;
  // What the networks will attach, checked before anything is made.
  std::unique_ptr<Networks::Plan> network_plan;
  std::shared_ptr<NetworkPart> network_part;
  std::shared_ptr<Parts> parts = std::make_shared<Parts>();
  std::shared_ptr<ocibundle::Bundle> bundle;
  std::shared_ptr<container::Container> container;
  std::shared_ptr<iostream::StreamHandler> streams;
  std::optional<gen::NetworkStatus> network;
  Rollback undo;
};

namespace {

// What the container is given, for the debug log.
void LogResources(const logger::Logger& log, const specs::Spec& spec) {
  if (!spec.linux || !spec.linux->resources) return;
  const auto& res = *spec.linux->resources;
  std::vector<logger::Field> fields;
  if (res.cpu) {
    fields.push_back(logger::String("cpus", res.cpu->cpus));
    fields.push_back(logger::String("mems", res.cpu->mems));
  }
  if (res.memory && res.memory->limit) {
    fields.push_back(logger::String("mem", std::to_string(*res.memory->limit)));
  }
  if (!fields.empty()) log.Log(logger::Level::kDebug, "Resource allocation", fields);
}

}  // namespace

class Containers::MemberStep final : public Containers::Step {
 public:
  using Member = Result<> (Containers::*)(Creation&);
  MemberStep(std::string_view name, Member run) : name_(name), run_(run) {}
  std::string_view Name() const override { return name_; }
  Result<> Run(Containers& containers, Creation& creation) const override {
    return (containers.*run_)(creation);
  }

 private:
  std::string_view name_;
  Member run_;
};

Containers::Steps Containers::CreationSteps() {
  auto step = [](std::string_view name, MemberStep::Member run) {
    return std::make_shared<const MemberStep>(name, run);
  };
  return {
      step("request", &Containers::readRequest),
      step("lease", &Containers::takeLease),
      step("plan", &Containers::planContainer),
      step("network namespace", &Containers::makeNetworkNamespace),
      step("bundle", &Containers::makeBundle),
      step("container", &Containers::makeContainer),
      step("log", &Containers::openLog),
      step("networks", &Containers::joinNetworks),
      step("process", &Containers::makeProcess),
  };
}

namespace {

Error LeaseEnded(const std::string& id) {
  return Error("lease " + id + " ended while its container was being made");
}

}  // namespace

class Containers::MakingGuard {
 public:
  MakingGuard(Containers& owner, std::string id) : owner_(owner), id_(std::move(id)) {
    std::lock_guard lock(owner_.held_mu_);
    ++owner_.making_[id_].count;
  }
  // What waited for the last creation of the identifier runs after the lock is let go.
  ~MakingGuard() {
    std::vector<std::function<void()>> after;
    {
      std::lock_guard lock(owner_.held_mu_);
      auto it = owner_.making_.find(id_);
      if (--it->second.count == 0) {
        after = std::move(it->second.after);
        owner_.making_.erase(it);
      }
    }
    for (auto& then : after) then();
  }
  MakingGuard(const MakingGuard&) = delete;
  MakingGuard& operator=(const MakingGuard&) = delete;

 private:
  Containers& owner_;
  const std::string id_;
};

Result<> Containers::stillLeased(const std::string& id) {
  std::lock_guard lock(held_mu_);
  auto it = making_.find(id);
  if (it != making_.end() && it->second.ended) return Fail(LeaseEnded(id));
  return {};
}

bool Containers::afterCreations(const std::string& id, std::function<void()> after) {
  std::lock_guard lock(held_mu_);
  auto it = making_.find(id);
  if (it == making_.end()) return false;
  it->second.ended = true;
  it->second.after.push_back(std::move(after));
  return true;
}

Result<std::shared_ptr<container::Container>> Containers::Create(
    const ContextPtr& ctx, const gen::ContainerCreateRequest& request) {
  MakingGuard making(*this, request.lease_id());
  return create(ctx, request);
}

Result<std::shared_ptr<container::Container>> Containers::create(
    const ContextPtr& ctx, const gen::ContainerCreateRequest& request) {
  Creation c(*this, ctx, request,
             CheckCreateRequest(request, {.local_leases = !leases_->Enabled() || standalone_,
                                          .networks = networks_.get(),
                                          .factory = factory_.get()}));
  for (const auto& step : creation_steps_) {
    // A lease that ended meanwhile gets no container: what was made goes (the undo) before
    // the lease's resources are given back.
    if (auto r = stillLeased(c.id); !r) return Fail(std::move(r.error()));
    if (auto r = step->Run(*this, c); !r) return Fail(std::move(r.error()));
  }
  // Held under the same lock as the lease's end looks at the creations: an end from here on
  // finds the container held and takes it down.
  std::lock_guard lock(held_mu_);
  if (auto it = making_.find(c.id); it != making_.end() && it->second.ended) {
    return Fail(LeaseEnded(c.id));
  }
  c.undo.Commit();
  c.parts->serial = next_serial_++;
  c.parts->external_service = HasAnnotation(*c.spec, "external.service");
  held_[c.id] = c.parts;
  return c.container;
}

Result<> Containers::readRequest(Creation& c) {
  if (auto r = c.checked.FaultAt(RequestStage::kRequest); !r) return r;
  c.spec = c.checked.spec;
  return {};
}

Result<> Containers::takeLease(Creation& c) {
  c.log_path = directory_ + "/log/" + c.id;
  if (!leases_->Enabled() || standalone_) {
    if (factory_->LoadContainer(c.id)) return Fail("container ID " + c.id + " already exist");
    if (auto r = c.checked.FaultAt(RequestStage::kLease); !r) return r;
    c.lease.ID = c.id;
    c.lease.IsGroup = HasAnnotation(*c.spec, "cgroup.manager");
    if (std::string own = AnnotationOf(*c.spec, "log.path"); !own.empty()) {
      if (auto r = CheckLogPath(own); !r) return Fail(r.error());
      c.log_path = std::move(own);
    }
    c.user_spec = AnnotationOf(*c.spec, "user.spec");
  } else {
    auto shown = leases_->Show(c.id);
    if (!shown) return Fail(std::move(shown.error()));
    if (auto r = c.checked.FaultAt(RequestStage::kLease); !r) return r;
    c.lease = std::move(*shown);
  }
  // The one check of the identifiers, before anything is made: they also name the log file,
  // the bundle and the cgroup.
  c.placement = container::Lease(c.lease.ID, c.lease.GroupID, c.lease.IsGroup);
  if (auto r = container::CheckID(c.placement); !r) {
    return Fail(Wrap("failed to create container", std::move(r.error())));
  }
  if (!c.request.has_image() || c.request.image().path().empty()) {
    return Fail("container request must include an image file path");
  }
  return {};
}

namespace {

// A request the network steps refuse as invalid says so to its caller.
Error NetworkError(Error cause) {
  Error e = Wrap("could not setup network", std::move(cause));
  if (auto code = e.FindCode()) e = std::move(e).WithCode(*code);
  return e;
}

}  // namespace

Result<> Containers::planContainer(Creation& c) {
  // What the request alone shows was checked before the first step; what needs its lease (a
  // group's cgroups) or the node (the plug-ins) is checked here, still before anything is made.
  if (auto r = c.checked.FaultAt(RequestStage::kPlan); !r) return r;
  if (auto r = factory_->CheckSpec(c.placement, *c.spec); !r) {
    return Fail(Wrap("failed to create container", std::move(r.error())));
  }
  if (c.checked.network_plan) {
    if (auto r = networks_->FindPlugins(*c.checked.network_plan); !r) {
      return Fail(NetworkError(std::move(r.error())));
    }
    c.network_plan = std::move(c.checked.network_plan);
  }
  return {};
}

Result<> Containers::makeNetworkNamespace(Creation& c) {
  if (!c.request.network_interfaces().empty()) {
    auto ns = networks_->NewNamespace();
    if (!ns) return Fail(std::move(ns.error()));
    auto part = std::make_shared<NetworkPart>();
    part->netns = std::move(*ns);
    ocispec::Generator::New(c.spec.get())
        .AddOrReplaceLinuxNamespace("network", "/proc/" + std::to_string(::getpid()) + "/fd/" +
                                                   std::to_string(part->netns.Get()));
    // Before its networks are joined the namespace is closed; after, the networks' clean-up
    // closes it, so that it is closed exactly once.
    c.Add(
        "network",
        [this, id = c.id, part]() -> Result<> {
          if (!part->joined) {
            part->netns.Reset();
            return {};
          }
          if (auto r = networks_->CleanupNetworks(id); !r) return r;
          part->joined = false;
          return {};
        },
        "Error while cleaning up network interfaces", true);
    c.network_part = std::move(part);
  }
  return {};
}

Result<> Containers::makeBundle(Creation& c) {
  const ocibundle::Injectors injectors =
      injector::NewChain(c.user_spec, c.log_path, leases_->Resources(), c.lease);
  // The container's placement is the last edit before config.json is written.
  auto place = [&](specs::Spec& spec) -> Result<> {
    factory_->PlaceSpec(c.placement, c.kind, spec);
    return {};
  };
  if (auto r =
          bundle_manager_->CreateBundle(c.id, c.request.image().path(), c.spec, injectors, place);
      !r) {
    return Fail(Wrap("failed to create bundle", std::move(r.error())));
  }
  c.Add(
      "bundle", [this, id = c.id] { return bundle_manager_->DeleteBundle(id); },
      "Error while deleting bundle", false);
  c.bundle = bundle_manager_->GetBundle(c.id);
  return {};
}

Result<> Containers::makeContainer(Creation& c) {
  auto made = factory_->CreatePlacedContainer(c.placement, *c.spec, c.bundle->Path(), c.kind);
  if (!made) return Fail(Wrap("failed to create container", std::move(made.error())));
  c.container = std::move(*made);
  {
    std::lock_guard lock(c.parts->mu);
    c.parts->recorded = true;
  }
  // The runtime's container with its cgroup.
  c.Add(
      "container",
      [this, id = c.id]() -> Result<> {
        auto r = factory_->DeleteContainer(id);
        if (!r && container::IsNoContainerID(r.error())) return {};
        return r;
      },
      "Error while deleting container", false);
  LogResources(c.log, *c.spec);
  return {};
}

Result<> Containers::openLog(Creation& c) {
  auto log_stream = iostream::LogStream::New(c.log_path);
  if (!log_stream) return Fail(std::move(log_stream.error()));
  const bool terminal = c.spec->process && c.spec->process->terminal;
  // Copied on a relay loop, whose writers never wait: the attach clients' and the log
  // followers' queue what they get (cut off when too far behind), and the log file's write is a
  // plain blocking write to a local file, which the page cache takes at once (a loop copies more
  // than 1 GB/s of records this way); a disk that stalls it holds the containers of that loop.
  auto handler =
      iostream::StreamHandler::New(terminal ? iostream::NewTerminalHandlerType(c.bundle->Path())
                                            : iostream::NewPipeHandlerType(),
                                   relayLoop(), iostream::StreamHandler::LoopStop::kWaitForEnd);
  if (!handler) {
    (void)(*log_stream)->Close();
    return Fail(std::move(handler.error()));
  }
  c.streams = std::move(*handler);
  c.streams->Add(*log_stream);
  // Once the init process was made, the streams are its own: its end stops them.
  c.Add(
      "io",
      [this, id = c.id, streams = c.streams]() -> Result<> {
        if (process_manager_->HasContainerProcess(id)) return {};
        return streams->Stop();
      },
      "Error while stopping container I/O stream", true);
  return {};
}

Result<> Containers::joinNetworks(Creation& c) {
  if (!c.network_part) return {};
  auto status = networks_->SetupNetworks(c.id, c.network_part->netns,
                                         c.request.network_interfaces(), std::move(c.network_plan));
  if (!status) return Fail(NetworkError(std::move(status.error())));
  c.network_part->joined = true;
  c.network = std::move(*status);
  return {};
}

Result<> Containers::makeProcess(Creation& c) {
  // A process that came into being goes before the rest is taken down; its end is recorded
  // before the record goes.
  c.Add(
      "process",
      [this, container = c.container]() -> Result<> {
        if (!process_manager_->HasContainerProcess(container->ID())) return {};
        return process_manager_->StopContainerProcess(*container, SIGKILL,
                                                      std::chrono::seconds(10));
      },
      "Error while killing the init process", true);
  if (auto r = process_manager_->CreateContainerProcess(c.container, c.streams,
                                                        c.network ? &*c.network : nullptr);
      !r) {
    if (std::string refusal = LockedMemoryRefusal(*c.spec); !refusal.empty()) {
      return Fail(
          errors::JobError("failed to create container", Wrap(refusal, std::move(r.error())))
              .Err());
    }
    return Fail(errors::JobError("failed to create container", r.error()).Err());
  }
  return {};
}

Result<void> Containers::ContainerCreate(const ContextPtr& ctx,
                                         const gen::ContainerCreateRequest& request,
                                         gen::ContainerIDResponse& reply) {
  logger::GetLogger(*ctx).Debug("ContainerCreate", logger::String("lease", request.lease_id()));
  auto c = Create(ctx, request);
  if (!c) return Fail(std::move(c.error()));
  reply.set_id((*c)->ID());
  return {};
}

Result<void> Containers::ContainerRun(const ContextPtr& ctx,
                                      const gen::ContainerCreateRequest& request,
                                      gen::ContainerIDResponse& reply) {
  logger::GetLogger(*ctx).Debug("ContainerRun", logger::String("lease", request.lease_id()));
  // The start too: a lease that ends meanwhile takes the container down once it has started.
  MakingGuard making(*this, request.lease_id());
  auto c = create(ctx, request);
  if (!c) return Fail(std::move(c.error()));
  if (auto r = process_manager_->StartContainerProcess(**c); !r) return r;
  if (auto r = stillLeased(request.lease_id()); !r) return r;
  reply.set_id((*c)->ID());
  return {};
}

Result<void> Containers::ContainerStart(const ContextPtr& ctx,
                                        const gen::ContainerIDRequest& request,
                                        gen::ContainerIDResponse& reply) {
  logger::GetLogger(*ctx).Debug("ContainerStart", logger::String("id", request.id()));
  auto found = Find(request.id(), {container::RuntimeStatus::kCreated},
                    [&](auto) { return Error("container " + request.id() + " is not created"); });
  if (!found) {
    if (!container::IsNoContainerID(found.error())) return Fail(std::move(found.error()));
    return Fail(Wrap("failed to load container", std::move(found.error())));
  }
  if (auto r = process_manager_->StartContainerProcess(*found->container); !r) {
    return Fail(Wrap("failed to start container process", std::move(r.error())));
  }
  reply.set_id(request.id());
  return {};
}

Result<void> Containers::ContainerStop(const ContextPtr& ctx,
                                       const gen::ContainerStopRequest& request,
                                       gen::ContainerIDResponse& reply) {
  logger::GetLogger(*ctx).Debug("ContainerStop", logger::String("id", request.id()));
  auto found = Find(
      request.id(), {container::RuntimeStatus::kCreated, container::RuntimeStatus::kRunning},
      [&](auto) { return Error("container " + request.id() + " is neither created or running"); });
  if (!found) return Fail(std::move(found.error()));
  const int signal =
      request.signal() != 0 ? static_cast<int>(request.signal()) : stopSignal(request.id());
  // 0 leaves the process manager's default.
  const std::chrono::milliseconds timeout = std::chrono::seconds(request.timeout());
  if (auto r = process_manager_->StopContainerProcess(*found->container, signal, timeout); !r) {
    return r;
  }
  reply.set_id(request.id());
  return {};
}

std::shared_ptr<Containers::Parts> Containers::heldParts(const std::string& id) {
  std::lock_guard lock(held_mu_);
  auto it = held_.find(id);
  return it == held_.end() ? nullptr : it->second;
}

Result<> Containers::deleteContainer(const std::string& id) {
  Result<> cleaned;
  if (std::shared_ptr<Parts> parts = heldParts(id)) {
    cleaned = parts->CleanUp(id, *this, nullptr);
    std::lock_guard lock(held_mu_);
    // Its service is not stopped again, even while parts of it stay.
    parts->external_service = false;
    // Parts whose clean-up failed stay, so that a later delete finishes what this one left.
    if (parts->Empty()) {
      if (auto it = held_.find(id); it != held_.end() && it->second == parts) held_.erase(it);
    }
  }
  return cleaned;
}

Result<void> Containers::ContainerDelete(const ContextPtr& ctx,
                                         const gen::ContainerIDRequest& request,
                                         gen::ContainerIDResponse& reply) {
  logger::GetLogger(*ctx).Debug("ContainerDelete", logger::String("id", request.id()));
  const std::string& id = request.id();
  using container::RuntimeStatus;
  auto found = Find(id,
                    {RuntimeStatus::kUnknown, RuntimeStatus::kCreating, RuntimeStatus::kCreated,
                     RuntimeStatus::kStopped},
                    [](RuntimeStatus status) {
                      return Error("container is " + std::string(container::StatusText(status)));
                    });
  if (!found) {
    if (!container::IsNoContainerID(found.error())) return Fail(std::move(found.error()));
    // Nothing is left of it, unless an earlier delete that failed half-way left its bundle or
    // its networks.
    std::shared_ptr<Parts> parts = heldParts(id);
    if (parts == nullptr || parts->Empty()) return Fail(std::move(found.error()));
  }
  if (auto r = deleteContainer(id); !r) return r;
  reply.set_id(id);
  return {};
}

Result<void> Containers::ContainerState(const ContextPtr& ctx,
                                        const gen::ContainerStateRequest& request,
                                        gen::ContainerStateResponse& reply) {
  auto record = state_manager_->Get(request.id());
  if (!record) return Fail(std::move(record.error()));
  if (request.wait_stop()) {
    if (!state_manager_->WaitStop(request.id(), *ctx)) {
      return Fail(Error(ctx->Cancelled() ? "context canceled" : "context deadline exceeded"));
    }
    record = state_manager_->Get(request.id());
    if (!record) return Fail(std::move(record.error()));
  }
  reply = **record;
  return {};
}

Result<void> Containers::ContainerList(const ContextPtr& ctx, const api::Empty&,
                                       gen::ContainerListResponse& reply) {
  logger::GetLogger(*ctx).Debug("ContainerList");
  gen::ContainerListResponse list;
  for (const auto& c : factory_->Containers()) {
    auto record = state_manager_->Get(c->ID());
    if (!record) return Fail(std::move(record.error()));
    *list.add_containers() = **record;
  }
  reply = std::move(list);
  return {};
}

}  // namespace ow::vuzuvivoz
