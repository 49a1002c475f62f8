/*
 * Nests a list of steps into one interceptor for outgoing calls. The first step runs outermost,
 * and each gets a function that continues with the one after it; a step that returns without
 * calling it ends the call there. The unary and stream chains differ only in their metrics step.
 */
#include "internal/pkg/grpc/client.h"

#include "internal/pkg/iam/iam.h"
#include "internal/pkg/observability/grpc_metrics.h"
#include "internal/pkg/tracer/tracer.h"

namespace ow::grpcchain {
namespace {

using api::v1::ClientCallInfo;
using api::v1::ClientInterceptor;
using api::v1::ClientInvoker;

// The tracing step of the process-wide tracer; none until it is initialized.
ClientInterceptor TracingStep() {
  if (auto t = tracer::Global()) return tracer::ClientInterceptor(std::move(t));
  return {};
}

}  // namespace

ClientInterceptor ChainClient(std::vector<ClientInterceptor> steps) {
  // TracingStep yields an empty step while there is no tracer, and the chain below calls its
  // entries unchecked.
  std::erase_if(steps, [](const auto& s) { return !s; });
  return [steps = std::move(steps)](const ContextPtr& ctx, const ClientCallInfo& info,
                                    grpc::ClientContext& call, const ClientInvoker& last) {
    // The continuations refer to this local, so a step must use its own before it returns. With
    // two steps, run(0) enters steps[0], run(1) steps[1], and run(2) calls last.
    std::function<grpc::Status(size_t, grpc::ClientContext&)> run =
        [&](size_t i, grpc::ClientContext& c) -> grpc::Status {
      if (i == steps.size()) return last(c);
      return steps[i](ctx, info, c, [&, i](grpc::ClientContext& c2) { return run(i + 1, c2); });
    };
    return run(0, call);
  };
}

ClientInterceptor ClientIdentityStep() {
  return [](const ContextPtr& ctx, const ClientCallInfo&, grpc::ClientContext& call,
            const ClientInvoker& next) -> grpc::Status {
    // On failure next is not called, and the outer steps see UNKNOWN.
    if (auto r = iam::ForwardIdentity(*ctx, call); !r) {
      return grpc::Status(grpc::StatusCode::UNKNOWN, r.error().Text());
    }
    return next(call);
  };
}

ClientInterceptor GetUnaryClientInterceptor() {
  return ChainClient(
      {TracingStep(), observability::UnaryClientMetricsInterceptor(), ClientIdentityStep()});
}

ClientInterceptor GetStreamClientInterceptor() {
  return ChainClient(
      {TracingStep(), observability::StreamClientMetricsInterceptor(), ClientIdentityStep()});
}

}  // namespace ow::grpcchain
