// The calls of the service, each served by the part that owns what it concerns.
#include "internal/app/vuzuvivoz/leases.h"
#include "internal/app/vuzuvivoz/service.h"

namespace ow::vuzuvivoz {

Result<void> Service::LeaseGrant(const ContextPtr& ctx, const gen::LeaseGrantRequest& request,
                                 gen::LeaseIDResponse& reply) {
  return leases_->LeaseGrant(ctx, request, reply);
}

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

Result<void> Service::ResourceShow(const ContextPtr& ctx, const api::Empty& request,
                                   gen::ResourceShowResponse& reply) {
  return leases_->ResourceShow(ctx, request, reply);
}

}  // namespace ow::vuzuvivoz
