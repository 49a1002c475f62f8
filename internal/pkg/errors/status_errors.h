// The canonical status errors of the agent's gRPC services: ready-made errors with fixed codes
// and texts, returned by the permission checks and mapped on their way out by the server chain
// (internal/pkg/grpc/error_mapping.h). The services' error vocabulary,
// internal/app/api/apierrors, names them.
#pragma once

#include "lib/base/error.h"

namespace ow::errors {

const Error& ErrIdentityNotFound();
const Error& ErrPermissionDenied();
const Error& ErrUnimplemented();
const Error& ErrUnauthenticated();
const Error& ErrInternalFailure();
const Error& ErrInvalidArgument();

}  // namespace ow::errors
