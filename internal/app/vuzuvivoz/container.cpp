// The container creation pipeline and the lifecycle calls on containers.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/app/vuzuvivoz/containers.h"
#include "internal/app/vuzuvivoz/parts.h"
#include "internal/app/vuzuvivoz/request.h"
#include "internal/pkg/logger/logger.h"
#include "internal/pkg/ocibundle/injector/injector.h"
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

}  // namespace

int Containers::stopSignal(const std::string& id) {
  if (auto bundle = bundle_manager_ ? bundle_manager_->GetBundle(id) : nullptr) {
    const std::string name = bundle->GetImageConfig().stop_signal;
    if (!name.empty()) return lib::gocompat::SignalNumber(name, true);
  }
  return SIGTERM;
}

Result<container::RuntimeStatus> Containers::RuntimeStatusOf(container::Container& c) {
  if (auto known = KnownStatusOf(c)) return *known;
  auto state = c.Runtime().State();
  if (!state) return Fail(state.error());
  return state->status;
}

std::optional<container::RuntimeStatus> Containers::KnownStatusOf(container::Container& c) {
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
  return std::nullopt;
}

const Containers::Statuses Containers::kAnyStatus = {
    container::RuntimeStatus::kUnknown, container::RuntimeStatus::kCreating,
    container::RuntimeStatus::kCreated, container::RuntimeStatus::kRunning,
    container::RuntimeStatus::kPausing, container::RuntimeStatus::kPaused,
    container::RuntimeStatus::kStopped};

bool Containers::makingLocked(const std::string& id) const {
  auto it = held_.find(id);
  return it != held_.end() && it->second->phase == Held::Phase::kMaking;
}

Result<> Containers::waitMade(const std::string& id, const Context* ctx) {
  std::unique_lock lock(held_mu_);
  auto made = [&] { return !makingLocked(id); };
  if (ctx == nullptr) {
    held_cv_.wait(lock, made);
    return {};
  }
  const bool ended = ctx->Deadline()
                         ? held_cv_.wait_until(lock, ctx->StopToken(), *ctx->Deadline(), made)
                         : held_cv_.wait(lock, ctx->StopToken(), made);
  if (!ended)
    return Fail(Error(ctx->Cancelled() ? "context canceled" : "context deadline exceeded"));
  return {};
}

Result<Containers::Found> Containers::Find(
    const std::string& id, const Statuses& accepted,
    const std::function<Error(container::RuntimeStatus)>& refusal, const Context* ctx) {
  // A container being made is found once its making has ended, as it then is (or as nothing,
  // when its creation failed).
  if (auto r = waitMade(id, ctx); !r) return Fail(std::move(r.error()));
  std::shared_ptr<container::Container> c = ContainerOf(id);
  if (c == nullptr) return Fail(container::ErrNoContainerID(id));
  auto status = RuntimeStatusOf(*c);
  if (!status) return Fail(std::move(status.error()));
  return accept(id, std::move(c), *status, accepted, refusal);
}

std::optional<Result<Containers::Found>> Containers::FindAtOnce(
    const std::string& id, const Statuses& accepted,
    const std::function<Error(container::RuntimeStatus)>& refusal) {
  std::shared_ptr<container::Container> c;
  {
    std::lock_guard lock(held_mu_);
    if (makingLocked(id)) return std::nullopt;
    c = containerLocked(id);
  }
  if (c == nullptr) return Result<Found>(Fail(container::ErrNoContainerID(id)));
  auto status = KnownStatusOf(*c);
  if (!status) return std::nullopt;
  return accept(id, std::move(c), *status, accepted, refusal);
}

std::shared_ptr<container::Container> Containers::containerLocked(const std::string& id) const {
  auto it = held_.find(id);
  if (it == held_.end() || it->second->container == nullptr) return nullptr;
  if (it->second->container->Deleted()) return nullptr;
  return it->second->container;
}

std::shared_ptr<container::Container> Containers::ContainerOf(const std::string& id) {
  std::lock_guard lock(held_mu_);
  return containerLocked(id);
}

std::vector<std::shared_ptr<container::Container>> Containers::RuntimeContainers() {
  std::lock_guard lock(held_mu_);
  std::vector<std::shared_ptr<container::Container>> out;
  for (const auto& [id, held] : held_) {
    if (auto c = containerLocked(id)) out.push_back(std::move(c));
  }
  return out;
}

Result<std::optional<container::RuntimeStatus>> Containers::StatusAfterFailure(
    const std::string& id) {
  std::shared_ptr<container::Container> c = ContainerOf(id);
  if (c == nullptr) return std::optional<container::RuntimeStatus>();
  return factory_->StatusAfterFailure(*c);
}

Result<Containers::Found> Containers::accept(
    const std::string& id, std::shared_ptr<container::Container> c, container::RuntimeStatus status,
    const Statuses& accepted, const std::function<Error(container::RuntimeStatus)>& refusal) {
  if (std::find(accepted.begin(), accepted.end(), status) == accepted.end()) {
    const std::string text(container::StatusText(status));
    if (!refusal) return Fail("container " + id + " is " + text);
    return Fail(refusal(status));
  }
  return Found{std::move(c), status};
}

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

class Containers::PartStep final : public Containers::Step {
 public:
  explicit PartStep(std::shared_ptr<const Part> part) : part_(std::move(part)) {}
  std::string_view Name() const override { return part_->Name(); }
  Result<> Run(Containers& containers, Creation& creation) const override {
    if (part_->HeldWhileMade()) creation.Hold(*part_);
    if (auto r = part_->Make(containers, creation); !r) return r;
    if (!part_->HeldWhileMade()) creation.Hold(*part_);
    return {};
  }

 private:
  std::shared_ptr<const Part> part_;
};

Containers::Steps Containers::CreationSteps(const Parts& parts) {
  // What makes nothing first: the request, the lease and every part's check.
  Steps steps = {
      std::make_shared<const MemberStep>("request", &Containers::readRequest),
      std::make_shared<const MemberStep>("lease", &Containers::takeLease),
      std::make_shared<const MemberStep>("plan", &Containers::planContainer),
  };
  for (const auto& part : parts) steps.push_back(std::make_shared<const PartStep>(part));
  return steps;
}

namespace {

Error LeaseEnded(const std::string& id) {
  return Error("lease " + id + " ended while its container was being made");
}

// The identifier names a container already (or one being made, or what is left of one): a
// caller's name is refused as taken, a lease's second container as its bundle's collision.
Error InUse(const std::string& id, bool local_lease) {
  if (local_lease) return Error("container ID " + id + " already exist");
  return Wrap("failed to create bundle", bundle::CollisionError(id));
}

}  // namespace

class Containers::MakingGuard {
 public:
  MakingGuard(Containers& owner, std::string id) : owner_(owner), id_(std::move(id)) {
    std::lock_guard lock(owner_.held_mu_);
    ++owner_.making_[id_].count;
  }
  // The making ends: the calls that waited for it go on, a failed creation's container goes
  // from the table once nothing of it is left, and what its undo could not take down stays held
  // (and listed) and is tried again. Then what waited for the last creation of the identifier
  // runs, after the lock is let go.
  ~MakingGuard() {
    bool left_over = false;
    // Nothing else touches a container while it is being made.
    const bool empty = claimed_ != nullptr && claimed_->Empty();
    std::vector<std::function<void()>> after;
    {
      std::lock_guard lock(owner_.held_mu_);
      if (claimed_ != nullptr) {
        claimed_->phase = made_ ? Held::Phase::kMade : Held::Phase::kLeftOver;
        if (!made_ && empty) {
          if (auto it = owner_.held_.find(id_);
              it != owner_.held_.end() && it->second == claimed_) {
            owner_.held_.erase(it);
          }
        }
        left_over = !made_ && !empty;
        owner_.held_cv_.notify_all();
      }
      auto it = owner_.making_.find(id_);
      if (--it->second.count == 0) {
        after = std::move(it->second.after);
        owner_.making_.erase(it);
      }
    }
    if (left_over) owner_.retryCleanUp(id_, claimed_, kFirstRetry);
    for (auto& then : after) then();
  }
  MakingGuard(const MakingGuard&) = delete;
  MakingGuard& operator=(const MakingGuard&) = delete;

  // The identifier is `held`'s from now on, unless another container (or its creation) has it.
  bool Claim(const std::shared_ptr<Held>& held) {
    std::lock_guard lock(owner_.held_mu_);
    return ClaimLocked(held);
  }
  // The creation made the container whole (under held_mu_).
  void Made() { made_ = true; }
  // The same, under held_mu_.
  bool ClaimLocked(const std::shared_ptr<Held>& held) {
    if (claimed_ == held) return true;
    if (!owner_.held_.try_emplace(id_, held).second) return false;
    claimed_ = held;
    return true;
  }

 private:
  Containers& owner_;
  const std::string id_;
  std::shared_ptr<Held> claimed_;
  bool made_ = false;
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
  return create(ctx, request, making);
}

Result<std::shared_ptr<container::Container>> Containers::create(
    const ContextPtr& ctx, const gen::ContainerCreateRequest& request, MakingGuard& making) {
  Creation c(*this, ctx, request,
             CheckCreateRequest(request, {.local_leases = !leases_->Enabled() || standalone_,
                                          .networks = networks_.get(),
                                          .factory = factory_.get()}));
  c.making = &making;
  for (const auto& step : creation_steps_) {
    // A lease that ended meanwhile gets no container: what was made goes (the undo) before
    // the lease's resources are given back.
    if (auto r = stillLeased(c.id); !r) return Fail(std::move(r.error()));
    // Nor does a call that ended: nobody would learn of the container, so nothing more is made.
    if (ctx->Done()) {
      return Fail(Error(ctx->Cancelled() ? "context canceled" : "context deadline exceeded"));
    }
    if (auto r = step->Run(*this, c); !r) return Fail(std::move(r.error()));
  }
  // Held under the same lock as the lease's end looks at the creations: an end from here on
  // finds the container held and takes it down.
  std::lock_guard lock(held_mu_);
  if (auto it = making_.find(c.id); it != making_.end() && it->second.ended) {
    return Fail(LeaseEnded(c.id));
  }
  // Taken at the lease step already.
  if (!making.ClaimLocked(c.held)) return Fail(InUse(c.id, standalone_ || !leases_->Enabled()));
  c.undo.Commit();
  c.held->serial = next_serial_++;
  c.held->external_service = HasAnnotation(*c.spec, "external.service");
  making.Made();
  return c.held->container;
}

Result<> Containers::readRequest(Creation& c) {
  if (auto r = c.checked.FaultAt(RequestStage::kRequest); !r) return r;
  c.spec = c.checked.spec;
  return {};
}

Result<> Containers::takeLease(Creation& c) {
  c.log_path = directory_ + "/log/" + c.id;
  const bool local_lease = !leases_->Enabled() || standalone_;
  if (local_lease) {
    // The container is held from here on: calls about it find it while it is made.
    if (!c.making->Claim(c.held)) return Fail(InUse(c.id, true));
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
  // The request's identifier and image were checked with the request; its group's identifier
  // comes with the lease, and names a cgroup too.
  c.placement = container::Lease(c.lease.ID, c.lease.GroupID, c.lease.IsGroup);
  if (!c.placement.group_id.empty()) {
    if (auto r = container::CheckID(container::Lease(c.placement.group_id)); !r) {
      return Fail(Wrap("failed to create container", std::move(r.error())));
    }
  }
  if (!local_lease && !c.making->Claim(c.held)) return Fail(InUse(c.id, false));
  return {};
}

Result<> Containers::planContainer(Creation& c) {
  // What the request alone shows was checked before the first step; what needs its lease (a
  // group's cgroups) or the node (the plug-ins) is checked here, still before anything is made.
  if (auto r = c.checked.FaultAt(RequestStage::kPlan); !r) return r;
  for (const auto& part : parts_) {
    if (auto r = part->Check(*this, c); !r) return r;
  }
  return {};
}

Result<void> Containers::ContainerCreate(const ContextPtr& ctx,
                                         const gen::ContainerCreateRequest& request,
                                         gen::ContainerIDResponse& reply) {
  logger::GetLogger(*ctx).Debug("ContainerCreate", logger::String("lease", request.lease_id()));
  auto c = Create(ctx, request);
  if (!c) return Fail(std::move(c.error()));
  reply.set_id(request.lease_id());
  return {};
}

Result<void> Containers::ContainerRun(const ContextPtr& ctx,
                                      const gen::ContainerCreateRequest& request,
                                      gen::ContainerIDResponse& reply) {
  logger::GetLogger(*ctx).Debug("ContainerRun", logger::String("lease", request.lease_id()));
  // The start too: a lease that ends meanwhile takes the container down once it has started.
  MakingGuard making(*this, request.lease_id());
  auto c = create(ctx, request, making);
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
  auto found = Find(
      request.id(), {container::RuntimeStatus::kCreated},
      [&](auto) { return Error("container " + request.id() + " is not created"); }, ctx.get());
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
      [&](auto) { return Error("container " + request.id() + " is neither created or running"); },
      ctx.get());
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

std::shared_ptr<Containers::Held> Containers::heldParts(const std::string& id) {
  std::lock_guard lock(held_mu_);
  auto it = held_.find(id);
  return it == held_.end() ? nullptr : it->second;
}

Result<> Containers::deleteContainer(const std::string& id) {
  std::shared_ptr<Held> parts = heldParts(id);
  if (parts == nullptr) return {};
  return deleteHeld(id, parts);
}

Result<> Containers::deleteHeld(const std::string& id, const std::shared_ptr<Held>& parts) {
  {
    std::lock_guard lock(held_mu_);
    if (parts->phase == Held::Phase::kMade) parts->phase = Held::Phase::kEnding;
  }
  Result<> cleaned = parts->CleanUp(id, *this, nullptr);
  const bool empty = parts->Empty();
  std::lock_guard lock(held_mu_);
  // Its service is not stopped again, even while parts of it stay.
  parts->external_service = false;
  // Parts whose clean-up failed stay, listed, so that a later delete finishes what this one
  // left.
  if (empty) {
    if (auto it = held_.find(id); it != held_.end() && it->second == parts) held_.erase(it);
  }
  return cleaned;
}

Result<void> Containers::ContainerDelete(const ContextPtr& ctx,
                                         const gen::ContainerIDRequest& request,
                                         gen::ContainerIDResponse& reply) {
  logger::GetLogger(*ctx).Debug("ContainerDelete", logger::String("id", request.id()));
  const std::string& id = request.id();
  using container::RuntimeStatus;
  auto found = Find(
      id,
      {RuntimeStatus::kUnknown, RuntimeStatus::kCreating, RuntimeStatus::kCreated,
       RuntimeStatus::kStopped},
      [](RuntimeStatus status) {
        return Error("container is " + std::string(container::StatusText(status)));
      },
      ctx.get());
  if (!found) {
    if (!container::IsNoContainerID(found.error())) return Fail(std::move(found.error()));
    // Nothing is left of it, unless an earlier delete that failed half-way left its bundle or
    // its networks.
    std::shared_ptr<Held> held = heldParts(id);
    if (held == nullptr || held->Empty()) return Fail(std::move(found.error()));
  }
  if (auto r = deleteContainer(id); !r) {
    // Nobody need ask again: the agent tries what is left until it is gone.
    if (std::shared_ptr<Held> left = heldParts(id)) retryCleanUp(id, left, kFirstRetry);
    return r;
  }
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
  // Every container held with its record: also one being made, and one whose clean-up left
  // parts of it (until a later try takes them down).
  std::vector<std::pair<std::string, std::shared_ptr<Held>>> listed;
  {
    std::lock_guard lock(held_mu_);
    for (const auto& [id, held] : held_) {
      if (held->recorded) listed.emplace_back(id, held);
    }
  }
  gen::ContainerListResponse list;
  for (const auto& [id, held] : listed) {
    auto record = state_manager_->Get(id);
    if (!record) {
      // Its record went with its last part meanwhile.
      if (!held->recorded) continue;
      return Fail(std::move(record.error()));
    }
    *list.add_containers() = **record;
  }
  reply = std::move(list);
  return {};
}

}  // namespace ow::vuzuvivoz
