// The steps of every call the agent makes to a platform service, outermost
// first: tracing, client metrics, identity forwarding.
#pragma once

#include "pkg/api/v1/clients.h"

namespace ow::grpcchain {

// With the process-wide tracer's step once a tracer is initialized.
api::v1::ClientInterceptor GetUnaryClientInterceptor();
api::v1::ClientInterceptor GetStreamClientInterceptor();

api::v1::ClientInterceptor ChainClient(std::vector<api::v1::ClientInterceptor> steps);
api::v1::ClientInterceptor ClientIdentityStep();

}  // namespace ow::grpcchain
