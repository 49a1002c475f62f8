// The steps every call of the agent's gRPC server runs through, outermost
// first: tracing, call logging, server metrics, authentication, identity,
// validation, recovery, method-call counting, error mapping.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tracing/tracer.h"
#include "pkg/api/v1/server.h"

namespace ow::grpcchain {

using api::v1::StreamServerInterceptor;
using api::v1::UnaryServerInterceptor;

// One interceptor from several; the first is the outermost. Empty ones are skipped.
UnaryServerInterceptor ChainUnary(std::vector<UnaryServerInterceptor> steps);
StreamServerInterceptor ChainStream(std::vector<StreamServerInterceptor> steps);

// The nine-step chains, built from the process-wide logger, metrics, tracer
// and the error-mapping settings as they are now. Until a tracer is initialized
// calls run without spans.
UnaryServerInterceptor GetUnaryServerInterceptor();
StreamServerInterceptor GetStreamServerInterceptor();
// The same with the spans of `tracer` (none when it is null).
UnaryServerInterceptor GetUnaryServerInterceptor(std::shared_ptr<lib::tracing::Tracer> tracer);
StreamServerInterceptor GetStreamServerInterceptor(std::shared_ptr<lib::tracing::Tracer> tracer);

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
