// The error vocabulary of the agent's gRPC services: the canonical status
// errors. Handler errors are mapped on their way out by the server chain
// (internal/pkg/grpc/error_mapping.h).
#pragma once

#include "lib/base/error.h"

namespace ow::apierrors {

const Error& ErrIdentityNotFound();
const Error& ErrPermissionDenied();
const Error& ErrUnimplemented();
const Error& ErrUnauthenticated();
const Error& ErrInternalFailure();
const Error& ErrInvalidArgument();

}  // namespace ow::apierrors
