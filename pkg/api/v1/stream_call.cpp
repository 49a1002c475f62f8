#include "pkg/api/v1/stream_call.h"

#include <grpc/grpc.h>

namespace ow::api::v1::internal {

Error CanceledError() { return Error("context canceled").WithCode(grpc::StatusCode::CANCELLED); }

Error CutOffError(size_t behind, size_t limit, size_t budget) {
  std::string bounds =
      fmt::format("a stream may fall {} bytes behind, {} while its client takes nothing for {} s",
                  limit * kHardBoundFactor, limit, std::chrono::seconds(kStallLimit).count());
  if (budget != SIZE_MAX) bounds += fmt::format(", all streams together {}", budget);
  return Error(fmt::format("client too slow: cut off {} bytes behind ({})", behind, bounds))
      .WithCode(grpc::StatusCode::RESOURCE_EXHAUSTED);
}

Error InputCutOffError(size_t held, size_t budget) {
  return Error(fmt::format("input not taken: cut off with {} bytes of the client's input waiting "
                           "for a process that took none of it for {} s (all streams together {})",
                           held,
                           std::chrono::duration_cast<std::chrono::seconds>(
                               OutputBudget::kTakingClient)
                               .count(),
                           budget))
      .WithCode(grpc::StatusCode::RESOURCE_EXHAUSTED);
}

OutputBudget& Unbounded() {
  // Never destroyed: calls may end after the statics.
  static auto* budget = new OutputBudget(SIZE_MAX);
  return *budget;
}

void CancelWithStatus(grpc::ServerContextBase* context, const grpc::Status& status) {
  // grpc's own TryCancel sends CANCELLED; the transport puts a cancelled call's status in
  // trailers of its own, which need no room in the client's window.
  (void)grpc_call_cancel_with_status(context->c_call(),
                                     static_cast<grpc_status_code>(status.error_code()),
                                     status.error_message().c_str(), nullptr);
}

}  // namespace ow::api::v1::internal
