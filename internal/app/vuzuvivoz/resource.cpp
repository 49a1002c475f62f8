// The resource report.
#include "internal/app/vuzuvivoz/leases.h"
#include "pkg/config/config.h"

namespace ow::vuzuvivoz {

// Answers from the resource manager's total, free and node figures, plus the configured compute
// annotations; the context and the request are not used, and no path returns an error.
Result<void> Leases::ResourceShow(const ContextPtr&, const api::Empty&,
                                  gen::ResourceShowResponse& reply) {
  *reply.mutable_total() = resource_manager_->GetTotalResource();
  *reply.mutable_free() = resource_manager_->GetFreeResource();
  *reply.mutable_node() = resource_manager_->GetNodeResource();
  for (const auto& [key, value] : config::GetComputeAnnotations()) {
    (*reply.mutable_annotations())[key] = value;
  }
  return {};
}

}  // namespace ow::vuzuvivoz
