// The error vocabulary of the agent's gRPC services: the mapping of a
// handler's error on its way out, and the canonical status errors.
#pragma once

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "pkg/api/v1/server.h"

namespace ow::apierrors {

struct MappingSettings {
  bool production = false;  // mask Unknown and Internal texts
  bool public_api = false;  // append the correlation id
};

// Reads "production" and "services.api.enabled" from the configuration.
MappingSettings SettingsFromConfig();

// The error a caller sees for a handler's error.
Error MapError(const MappingSettings& settings, const Context& ctx, const Error& error);

// The call's correlation id: its trace text, or "n/a".
std::string CorrelationID(const Context& ctx);

api::v1::UnaryServerInterceptor UnaryErrorInterceptor();
api::v1::StreamServerInterceptor StreamErrorInterceptor();
api::v1::UnaryServerInterceptor UnaryErrorInterceptor(MappingSettings settings);
api::v1::StreamServerInterceptor StreamErrorInterceptor(MappingSettings settings);

const Error& ErrIdentityNotFound();
const Error& ErrPermissionDenied();
const Error& ErrUnimplemented();
const Error& ErrUnauthenticated();
const Error& ErrInternalFailure();
const Error& ErrInvalidArgument();

}  // namespace ow::apierrors
