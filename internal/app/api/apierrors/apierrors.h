// The error vocabulary of the agent's gRPC services: the canonical status
// errors. Handler errors are mapped on their way out by the server chain
// (internal/pkg/grpc/error_mapping.h). They are defined beside the other errors of the agent's
// packages (internal/pkg/errors), where the permission checks take them from.
#pragma once

#include "internal/pkg/errors/status_errors.h"

namespace ow::apierrors {

using errors::ErrIdentityNotFound;
using errors::ErrInternalFailure;
using errors::ErrInvalidArgument;
using errors::ErrPermissionDenied;
using errors::ErrUnauthenticated;
using errors::ErrUnimplemented;

}  // namespace ow::apierrors
