// The caller identity on the wire: the server step that puts it into the
// call context, the client step that forwards it, and the default
// authentication rule of the agent's gRPC server.
#pragma once

#include <grpcpp/grpcpp.h>

#include <optional>
#include <string>

#include "internal/pkg/iam/iamtypes/identity.h"
#include "lib/base/context.h"
#include "pkg/api/v1/server.h"

namespace ow::iam {

api::v1::UnaryServerInterceptor UnaryServerInterceptor();
api::v1::StreamServerInterceptor StreamServerInterceptor();

// The bare realm of the caller whose identity `ctx` carries; none without an identity.
std::optional<std::string> CallerRealm(const Context& ctx);

// Appends the identity of `ctx`, if any, to an outgoing call's metadata.
Result<void> ForwardIdentity(const Context& ctx, grpc::ClientContext& call);

// Refuses every call: a service must declare who may call it.
Result<ContextPtr> AuthorizeDefault(const ContextPtr& ctx);

}  // namespace ow::iam
