// The innermost step of the server chain: the error a service handler returns
// becomes the status its caller sees, with the texts of unexpected failures
// hidden in production and the call's correlation id appended for the public API.
#pragma once

#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "pkg/api/v1/server.h"

namespace ow::grpcchain {

struct MappingSettings {
  bool production = false;  // mask Unknown and Internal texts
  bool public_api = false;  // append the correlation id
};

// Reads "production" and "services.api.enabled" from the configuration.
MappingSettings SettingsFromConfig();

// The error a caller sees for a handler's error. Only the error's own status
// code counts: a code carried by one of its causes is not the call's status.
Error MapError(const MappingSettings& settings, const Context& ctx, const Error& error);

// The call's correlation id: its trace text, or "n/a".
std::string CorrelationID(const Context& ctx);

// The mapping steps; without settings they read them from the configuration now.
api::v1::UnaryServerInterceptor UnaryErrorInterceptor();
api::v1::StreamServerInterceptor StreamErrorInterceptor();
api::v1::UnaryServerInterceptor UnaryErrorInterceptor(MappingSettings settings);
api::v1::StreamServerInterceptor StreamErrorInterceptor(MappingSettings settings);

}  // namespace ow::grpcchain
