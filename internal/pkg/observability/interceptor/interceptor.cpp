/*
 * Counts handler calls, unary and streaming, in one Prometheus counter family that is placed in
 * Metrics() during static initialization. Both interceptors let the handler finish, then read the
 * caller's realm and hand the outcome to CountCall. CountCall looks the family up by name on each
 * call and adds one to the series for that set of labels.
 */
#include "internal/pkg/observability/interceptor/interceptor.h"

#include <string>

#include "internal/pkg/logger/logger.h"

namespace ow::observability::interceptor {
namespace {

namespace pb = google::protobuf;
using api::v1::CallInfo;

// The view points into the method's own full_method, so it must not outlive that object. A call
// without a method is counted under an empty name.
std::string_view MethodOf(const CallInfo& info) {
  return info.method != nullptr ? std::string_view(info.method->full_method) : "";
}

// Registered when the process starts, as soon as the counting steps are linked in.
[[maybe_unused]] const bool kRegistered = [] {
  // A refusal is only logged and startup goes on. Metrics() builds its registry on first use, so
  // this works whichever file's statics run first.
  if (auto r = Metrics().RegisterCollector(std::string(kMethodCallsName), NewMethodCallCounter());
      !r) {
    logger::GetLogger().Error("Error registering Prometheus", logger::Err(r.error()));
  }
  return true;
}();

}  // namespace

std::shared_ptr<prometheus::Family<prometheus::Counter>> NewMethodCallCounter() {
  return std::make_shared<prometheus::Family<prometheus::Counter>>(
      std::string(kMethodCallsName), std::string(kMethodCallsHelp), prometheus::Labels{});
}

void CountCall(const Prometheus& registry, const Context& ctx, std::string_view method,
               std::string_view arity, bool failed,
               const std::optional<std::string>& caller_realm) {
  // The cast yields null both for an absent name and for a collector of another kind, so one check
  // covers both.
  const auto counter = std::dynamic_pointer_cast<prometheus::Family<prometheus::Counter>>(
      registry.Collector(std::string(kMethodCallsName)));
  if (!counter) {
    logger::GetLogger(ctx).Warn("Prometheus is not set up properly");
    return;
  }
  // Add returns the existing series when these labels were seen before. An identified caller may
  // also have an empty realm, so "authed" tells that case from no identity.
  counter
      ->Add({{"method", std::string(method)},
             {"authed", caller_realm ? "true" : "false"},
             {"realm", caller_realm.value_or("")},
             {"arity", std::string(arity)},
             {"error", failed ? "true" : "false"}})
      .Increment();
}

api::v1::UnaryServerInterceptor UnaryServerInterceptor(CallerRealm caller_realm) {
  return [caller_realm = std::move(caller_realm)](
             const ContextPtr& ctx, const pb::Message& request, const CallInfo& info,
             const api::v1::UnaryHandler& next) -> Result<void> {
    Result<void> result = next(ctx, request);
    // The realm comes from the context passed in, so the identity must be on it before this step
    // runs.
    CountCall(Metrics(), *ctx, MethodOf(info), "unary", !result, caller_realm(*ctx));
    return result;
  };
}

namespace {

class StreamCounting final : public api::v1::SplitStreamStep {
  class Call final : public api::v1::StepCall {
   public:
    Call(const CallerRealm& realm, const CallInfo& info) : realm_(realm), info_(info) {}
    Result<void> End(api::v1::ServerStream& stream, Result<void> result) override {
      // Read at the end, not in Begin, so that an identity set on the stream by a later step is
      // seen.
      const ContextPtr ctx = stream.Context();
      CountCall(Metrics(), *ctx, MethodOf(info_), "stream", !result, realm_(*ctx));
      return result;
    }

   private:
    // Both are references: the step that made this call and the CallInfo given to Begin must
    // outlive it.
    const CallerRealm& realm_;
    const CallInfo& info_;
  };

 public:
  explicit StreamCounting(CallerRealm realm) : realm_(std::move(realm)) {}
  Result<std::unique_ptr<api::v1::StepCall>> Begin(api::v1::ServerStream&,
                                                   const CallInfo& info) const override {
    return std::make_unique<Call>(realm_, info);
  }

 private:
  CallerRealm realm_;
};

}  // namespace

api::v1::StreamServerInterceptor StreamServerInterceptor(CallerRealm caller_realm) {
  return api::v1::StreamChain({std::make_shared<StreamCounting>(std::move(caller_realm))});
}

}  // namespace ow::observability::interceptor
