/*
 * Builds each canonical error on the first call of its function and returns a const reference to
 * that one object from then on.
 */
#include "internal/pkg/errors/status_errors.h"

#include <grpcpp/support/status.h>

namespace ow::errors {
namespace {

Error Status(grpc::StatusCode code, std::string text) {
  return Error(std::move(text)).WithCode(code);
}

}  // namespace

// The function-local static is initialized once even when threads race for it, and does not depend
// on the order in which translation units are initialized. The reference stays valid until static
// destruction at exit.
#define OW_CANONICAL(Name, Code, Text)         \
  const Error& Name() {                        \
    static const Error e = Status(Code, Text); \
    return e;                                  \
  }
OW_CANONICAL(ErrIdentityNotFound, grpc::StatusCode::INTERNAL,
             "failed to acquire an authenticated user's identity from the grpc request context")
OW_CANONICAL(ErrPermissionDenied, grpc::StatusCode::PERMISSION_DENIED, "permission denied")
OW_CANONICAL(ErrUnimplemented, grpc::StatusCode::UNIMPLEMENTED, "feature not yet implemented")
OW_CANONICAL(ErrUnauthenticated, grpc::StatusCode::UNAUTHENTICATED,
             "request could not be authenticated, please login")
OW_CANONICAL(ErrInternalFailure, grpc::StatusCode::INTERNAL, "internal failure")
OW_CANONICAL(ErrInvalidArgument, grpc::StatusCode::INVALID_ARGUMENT, "invalid argument")
#undef OW_CANONICAL

}  // namespace ow::errors
