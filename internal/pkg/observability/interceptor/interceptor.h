// The method-call counter: every call that reaches a service handler is
// counted in "orbweave_method_calls" by method, whether the caller was
// identified, the caller's realm, arity and whether the handler failed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/family.h>

#include "internal/pkg/observability/observability.h"
#include "lib/base/context.h"
#include "pkg/api/v1/server.h"

namespace ow::observability::interceptor {

inline constexpr std::string_view kMethodCallsName = "orbweave_method_calls";
inline constexpr std::string_view kMethodCallsHelp = "information about accounts";

// The bare realm of the call's caller, or none when the call carries no identity (the
// identity step's reading of the call's context, given by the chain that counts).
using CallerRealm = std::function<std::optional<std::string>(const Context&)>;

// The counting steps; they pass the handler's result through unchanged.
api::v1::UnaryServerInterceptor UnaryServerInterceptor(CallerRealm caller_realm);
api::v1::StreamServerInterceptor StreamServerInterceptor(CallerRealm caller_realm);

// A new, unregistered counter vector of that name and help text. The process's
// own is registered in Metrics() under kMethodCallsName at start.
std::shared_ptr<prometheus::Family<prometheus::Counter>> NewMethodCallCounter();

// Counts one call in the counter `registry` holds under kMethodCallsName;
// without one (or when it is no counter vector) logs the warning "Prometheus
// is not set up properly" through the call's logger instead. `arity` is
// "unary" or "stream"; `caller_realm` is none for a call without an identity.
void CountCall(const Prometheus& registry, const Context& ctx, std::string_view method,
               std::string_view arity, bool failed, const std::optional<std::string>& caller_realm);

}  // namespace ow::observability::interceptor
