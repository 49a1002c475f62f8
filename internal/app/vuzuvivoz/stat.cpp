// Statistics and resource updates of containers, each as the container's runtime gives them.
#include <string>

#include "internal/app/vuzuvivoz/containers.h"
#include "internal/pkg/logger/logger.h"

namespace ow::vuzuvivoz {

namespace specs = lib::ocirt::specs;

// Any status but stopped is accepted, and the runtime then decides whether it can give numbers.
// The refusal ignores the status it is handed, because its text is the same in each case.
Result<void> Containers::ContainerStat(const ContextPtr& ctx,
                                       const gen::ContainerIDRequest& request,
                                       gen::ContainerStatResponse& reply) {
  logger::GetLogger(*ctx).Debug("ContainerStat", logger::String("id", request.id()));
  using container::RuntimeStatus;
  auto found = Find(
      request.id(),
      {RuntimeStatus::kUnknown, RuntimeStatus::kCreating, RuntimeStatus::kCreated,
       RuntimeStatus::kRunning, RuntimeStatus::kPausing, RuntimeStatus::kPaused},
      [&](auto) { return Error("container " + request.id() + " is stopped"); }, ctx.get());
  if (!found) return Fail(std::move(found.error()));
  // Filled apart from the reply and moved over only on success, so a failed call leaves the
  // caller's reply as it was.
  gen::ContainerStatResponse stats;
  if (auto r = found->container->Runtime().Stats(stats); !r) return Fail(std::move(r.error()));
  reply = std::move(stats);
  return {};
}

Result<void> Containers::ContainerUpdate(const ContextPtr& ctx,
                                         const gen::ContainerUpdateRequest& request,
                                         gen::ContainerIDResponse& reply) {
  // Comes before the lookup, so outside standalone mode even an unknown id gets this error.
  if (!standalone_) return Fail("running in non standalone mode: resource update is not supported");
  logger::GetLogger(*ctx).Debug("ContainerUpdate", logger::String("id", request.id()));
  auto found = Find(
      request.id(), {container::RuntimeStatus::kCreated, container::RuntimeStatus::kRunning},
      [&](auto) { return Error("container " + request.id() + " is neither created or running"); },
      ctx.get());
  if (!found) return Fail(std::move(found.error()));
  auto parsed = specs::ResourcesFromJson(request.resource_spec());
  if (!parsed) return Fail("while unmarshalling spec: " + parsed.error().Text());
  // Only these members reach the cgroup; absent ones leave their setting as it is.
  specs::LinuxResources update;
  if (parsed->cpu) {
    specs::LinuxCPU cpu;
    cpu.period = parsed->cpu->period;
    cpu.quota = parsed->cpu->quota;
    cpu.shares = parsed->cpu->shares;
    cpu.cpus = parsed->cpu->cpus;
    cpu.mems = parsed->cpu->mems;
    cpu.realtime_period = parsed->cpu->realtime_period;
    cpu.realtime_runtime = parsed->cpu->realtime_runtime;
    update.cpu = std::move(cpu);
  }
  // For {"memory":{"limit":1048576}} the update carries that limit, while its cpu, pids and
  // block_io stay unset.
  if (parsed->memory) {
    specs::LinuxMemory memory;
    memory.limit = parsed->memory->limit;
    memory.reservation = parsed->memory->reservation;
    memory.swap = parsed->memory->swap;
    update.memory = std::move(memory);
  }
  // A limit of 0 counts as absent and changes nothing; a limit of 100 is passed on.
  if (parsed->pids && parsed->pids->limit != 0) update.pids = parsed->pids;
  // Without a weight the whole section is left out, and with one its other members are dropped.
  if (parsed->block_io && parsed->block_io->weight) {
    specs::LinuxBlockIO block_io;
    block_io.weight = parsed->block_io->weight;
    update.block_io = std::move(block_io);
  }
  update.hugepage_limits = parsed->hugepage_limits;
  if (auto r = found->container->Runtime().Update(update); !r) {
    // A delete or a stop that came meanwhile answers as it would have before the update.
    auto now = StatusAfterFailure(request.id());
    // The result has two layers: a failed lookup makes now false, while a lookup that succeeds but
    // holds no status means the container is gone.
    if (now && !*now) return Fail(container::ErrNoContainerID(request.id()));
    if (now && **now != container::RuntimeStatus::kCreated &&
        **now != container::RuntimeStatus::kRunning) {
      return Fail("container " + request.id() + " is neither created or running");
    }
    // Reached when the container is still created or running, or its status could not be read: the
    // runtime's own error is then the best answer.
    return r;
  }
  // Set only once the runtime has taken the update.
  reply.set_id(request.id());
  return {};
}

}  // namespace ow::vuzuvivoz
