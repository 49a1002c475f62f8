// Runs the steps of stream calls around a handler on a stream of the test's own, as a reactor
// runs them: each step's first half, the handler, then each step's second half.
#pragma once

#include <functional>

#include "pkg/api/v1/server.h"

namespace ow::testing {

inline Result<void> RunStreamSteps(
    const api::v1::StreamChain& chain, api::v1::ServerStream& stream, const api::v1::CallInfo& info,
    const std::function<Result<void>(api::v1::ServerStream&)>& handler) {
  api::v1::StreamCallSteps steps(&chain, stream, info);
  if (steps.Refused()) return steps.End(Fail(*steps.Refused()));
  return steps.End(handler(steps.Stream()));
}

}  // namespace ow::testing
