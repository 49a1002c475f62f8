#include "pkg/api/v1/stream_call.h"

namespace ow::api::v1::internal {

Error CanceledError() { return Error("context canceled").WithCode(grpc::StatusCode::CANCELLED); }

Error CutOffError(size_t queued, size_t adding, size_t limit) {
  return Error(fmt::format("client too slow: cut off with {} bytes not yet taken and {} more "
                           "to send (a stream may fall {} bytes behind, {} while its client "
                           "takes nothing for {} s)",
                           queued, adding, limit * kHardBoundFactor, limit,
                           std::chrono::seconds(kStallLimit).count()))
      .WithCode(grpc::StatusCode::RESOURCE_EXHAUSTED);
}

Error TooManyStreams(size_t limit) {
  return Error(
             fmt::format("too many open stream calls: the agent serves at most {} at once", limit))
      .WithCode(grpc::StatusCode::RESOURCE_EXHAUSTED);
}

}  // namespace ow::api::v1::internal
