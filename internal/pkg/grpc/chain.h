// The steps every call of the agent's gRPC server runs through, outermost
// first: tracing, call logging, server metrics, authentication, identity,
// validation, recovery, method-call counting, error mapping.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/v1/server.h"

namespace ow::grpcchain {

using api::v1::StreamServerInterceptor;
using api::v1::UnaryServerInterceptor;

// One interceptor from several; the first is the outermost. Empty ones are skipped.
UnaryServerInterceptor ChainUnary(std::vector<UnaryServerInterceptor> steps);
StreamServerInterceptor ChainStream(std::vector<StreamServerInterceptor> steps);

// The nine-step chains, built from the process-wide logger, metrics, tracer
// and the error-mapping settings as they are now.
UnaryServerInterceptor GetUnaryServerInterceptor();
StreamServerInterceptor GetStreamServerInterceptor();

// The tracing step is installed by the tracer when one is configured; until
// then calls run without spans.
void InstallTracingSteps(UnaryServerInterceptor unary, StreamServerInterceptor stream);

// The individual steps.
UnaryServerInterceptor UnaryLoggingStep();
StreamServerInterceptor StreamLoggingStep();
UnaryServerInterceptor UnaryAuthStep();
StreamServerInterceptor StreamAuthStep();
UnaryServerInterceptor UnaryValidationStep();
StreamServerInterceptor StreamValidationStep();
UnaryServerInterceptor UnaryRecoveryStep();
StreamServerInterceptor StreamRecoveryStep();

}  // namespace ow::grpcchain
