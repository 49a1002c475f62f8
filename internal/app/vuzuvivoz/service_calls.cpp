// The calls of the service, each served by the part that owns what it concerns.
#include "internal/app/vuzuvivoz/bootstrap.h"
#include "internal/app/vuzuvivoz/call_stream.h"
#include "internal/app/vuzuvivoz/containers.h"
#include "internal/app/vuzuvivoz/leases.h"
#include "internal/app/vuzuvivoz/service.h"
#include "internal/app/vuzuvivoz/streams.h"
#include "internal/pkg/container/container.h"
#include "pkg/api/v1/server.h"

namespace ow::vuzuvivoz {

// Lease calls skip admitContainerCall, so they are answered even while container calls are
// refused. The leases themselves refuse this call in standalone mode.
Result<void> Service::LeaseGrant(const ContextPtr& ctx, const gen::LeaseGrantRequest& request,
                                 gen::LeaseIDResponse& reply) {
  return leases_->LeaseGrant(ctx, request, reply);
}

// The identifier goes to the leases unchecked, so in standalone mode the mode's refusal comes back
// whatever the identifier is.
Result<void> Service::LeaseRevoke(const ContextPtr& ctx, const gen::LeaseIDRequest& request,
                                  gen::LeaseIDResponse& reply) {
  return leases_->LeaseRevoke(ctx, request, reply);
}

Result<void> Service::LeaseShow(const ContextPtr& ctx, const gen::LeaseIDRequest& request,
                                gen::LeaseShowResponse& reply) {
  return leases_->LeaseShow(ctx, request, reply);
}

Result<void> Service::LeaseList(const ContextPtr& ctx, const api::Empty& request,
                                gen::LeaseListResponse& reply) {
  return leases_->LeaseList(ctx, request, reply);
}

// Unlike the lease calls, this one is answered in standalone mode as well.
Result<void> Service::ResourceShow(const ContextPtr& ctx, const api::Empty& request,
                                   gen::ResourceShowResponse& reply) {
  return leases_->ResourceShow(ctx, request, reply);
}

// Admission comes first, so a refused call reaches no container code. There is no identifier to
// check yet: it comes back in the reply.
Result<void> Service::ContainerCreate(const ContextPtr& ctx,
                                      const gen::ContainerCreateRequest& request,
                                      gen::ContainerIDResponse& reply) {
  if (auto r = admitContainerCall(); !r) return r;
  return containers_->ContainerCreate(ctx, request, reply);
}

// Takes the same request as ContainerCreate and passes the same single check.
Result<void> Service::ContainerRun(const ContextPtr& ctx,
                                   const gen::ContainerCreateRequest& request,
                                   gen::ContainerIDResponse& reply) {
  if (auto r = admitContainerCall(); !r) return r;
  return containers_->ContainerRun(ctx, request, reply);
}

// The order of the checks decides which error the caller sees: while container calls are refused,
// even a malformed identifier gets the refusal text.
Result<void> Service::ContainerStart(const ContextPtr& ctx, const gen::ContainerIDRequest& request,
                                     gen::ContainerIDResponse& reply) {
  if (auto r = admitContainerCall(); !r) return r;
  // The identifier is checked before the containers see it, and the check's error goes back
  // unchanged.
  if (auto r = CheckCallID(request.id()); !r) return r;
  return containers_->ContainerStart(ctx, request, reply);
}

// Same two checks in the same order as ContainerStart; a new call that names a container needs
// both.
Result<void> Service::ContainerStop(const ContextPtr& ctx, const gen::ContainerStopRequest& request,
                                    gen::ContainerIDResponse& reply) {
  if (auto r = admitContainerCall(); !r) return r;
  if (auto r = CheckCallID(request.id()); !r) return r;
  return containers_->ContainerStop(ctx, request, reply);
}

Result<void> Service::ContainerDelete(const ContextPtr& ctx, const gen::ContainerIDRequest& request,
                                      gen::ContainerIDResponse& reply) {
  if (auto r = admitContainerCall(); !r) return r;
  if (auto r = CheckCallID(request.id()); !r) return r;
  return containers_->ContainerDelete(ctx, request, reply);
}

// Reading state is guarded like changing it: without admission a caller learns nothing about a
// container, not even whether it exists.
Result<void> Service::ContainerState(const ContextPtr& ctx,
                                     const gen::ContainerStateRequest& request,
                                     gen::ContainerStateResponse& reply) {
  if (auto r = admitContainerCall(); !r) return r;
  if (auto r = CheckCallID(request.id()); !r) return r;
  return containers_->ContainerState(ctx, request, reply);
}

// Names no container, so admission is the only check.
Result<void> Service::ContainerList(const ContextPtr& ctx, const api::Empty& request,
                                    gen::ContainerListResponse& reply) {
  if (auto r = admitContainerCall(); !r) return r;
  return containers_->ContainerList(ctx, request, reply);
}

Result<void> Service::ContainerStat(const ContextPtr& ctx, const gen::ContainerIDRequest& request,
                                    gen::ContainerStatResponse& reply) {
  if (auto r = admitContainerCall(); !r) return r;
  if (auto r = CheckCallID(request.id()); !r) return r;
  return containers_->ContainerStat(ctx, request, reply);
}

// The one call whose identifier check depends on the mode.
Result<void> Service::ContainerUpdate(const ContextPtr& ctx,
                                      const gen::ContainerUpdateRequest& request,
                                      gen::ContainerIDResponse& reply) {
  if (auto r = admitContainerCall(); !r) return r;
  // Outside standalone mode the call is refused before its identifier is looked at.
  if (settings_.standalone) {
    // Only here can the identifier matter. In cluster mode the refusal comes from the containers,
    // and checking first would hide it behind an identifier error.
    if (auto r = CheckCallID(request.id()); !r) return r;
  }
  return containers_->ContainerUpdate(ctx, request, reply);
}

// Not a container call in the sense of admitContainerCall: it is answered while those are refused,
// and it reaches bootstrap_ in both modes, so that part must always be built.
Result<void> Service::BootstrapInfo(const ContextPtr& ctx, const api::Empty& request,
                                    gen::BootstrapInfoResponse& reply) {
  return bootstrap_->BootstrapInfo(ctx, request, reply);
}

// While container calls are refused, every stream call is refused the same way at its start.
api::VuzuvivozStreamCalls* Service::StreamCalls() {
  // The cast gives both branches one type, as the two classes convert to each other in neither
  // direction. Either object belongs to the service, so the pointer must not outlive it.
  return container_refusal_.empty() ? static_cast<api::VuzuvivozStreamCalls*>(streams_.get())
                                    : &refused_streams_;
}

// An empty text means admitted. The text is const and set at construction, so the answer never
// changes and concurrent calls need no lock.
Result<void> Service::admitContainerCall() const {
  if (!container_refusal_.empty()) return Fail(container_refusal_);
  return {};
}

}  // namespace ow::vuzuvivoz
