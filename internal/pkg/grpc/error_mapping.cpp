/*
 * Turns a failed handler result into the error its caller gets, for unary calls and for streams.
 * Both paths pass a success through untouched and hand a failure to MapError, which settles the
 * code, then masks the text, then appends the correlation id. Each interceptor keeps the settings
 * it was built with, so a later configuration change does not reach it.
 */
#include "internal/pkg/grpc/error_mapping.h"

#include <grpcpp/support/status.h>

#include "internal/pkg/logger/logger.h"
#include "pkg/config/config.h"

namespace ow::grpcchain {

MappingSettings SettingsFromConfig() {
  MappingSettings s;
  s.production = config::GetBool("production");
  s.public_api = config::GetBool("services.api.enabled");
  return s;
}

std::string CorrelationID(const Context& ctx) {
  // An empty trace text counts as none, so the id shown to a caller is never blank.
  if (const std::string* trace = ctx.Value(logger::kTraceKey); trace && !trace->empty()) {
    return *trace;
  }
  return "n/a";
}

Error MapError(const MappingSettings& settings, const Context& ctx, const Error& error) {
  int code = error.Code().value_or(grpc::StatusCode::UNKNOWN);
  // A failure sent with OK would look like a success to the caller, so it is treated like an error
  // without a code.
  if (code == grpc::StatusCode::OK) code = grpc::StatusCode::UNKNOWN;
  std::string message = error.Text();
  // In production an error without a code leaves as INTERNAL with the fixed text, while NOT_FOUND
  // keeps its code and message.
  if (settings.production &&
      (code == grpc::StatusCode::UNKNOWN || code == grpc::StatusCode::INTERNAL)) {
    code = grpc::StatusCode::INTERNAL;
    message = "internal server error";
  }
  // Comes after the masking, so a hidden text still carries the id: "internal server error
  // (correlation id: n/a)" when there is no trace.
  if (settings.public_api) {
    message += " (correlation id: ";
    message += CorrelationID(ctx);
    message += ")";
  }
  return Error(std::move(message)).WithCode(code);
}

api::v1::UnaryServerInterceptor UnaryErrorInterceptor(MappingSettings settings) {
  return [settings](const ContextPtr& ctx, const google::protobuf::Message& request,
                    const api::v1::CallInfo&, const api::v1::UnaryHandler& next) -> Result<void> {
    auto r = next(ctx, request);
    if (r) return r;
    return Fail(MapError(settings, *ctx, r.error()));
  };
}

namespace {

class StreamErrorMapping final : public api::v1::SplitStreamStep {
  class Call final : public api::v1::StepCall {
   public:
    explicit Call(const MappingSettings& settings) : settings_(settings) {}
    Result<void> End(api::v1::ServerStream& stream, Result<void> r) override {
      if (r) return r;
      return Fail(MapError(settings_, *stream.Context(), r.error()));
    }

   private:
    // Refers to the settings of the StreamErrorMapping that made this call, which must therefore
    // outlive it.
    const MappingSettings& settings_;
  };

 public:
  explicit StreamErrorMapping(MappingSettings settings) : settings_(std::move(settings)) {}
  Result<std::unique_ptr<api::v1::StepCall>> Begin(api::v1::ServerStream&,
                                                   const api::v1::CallInfo&) const override {
    return std::make_unique<Call>(settings_);
  }

 private:
  MappingSettings settings_;
};

}  // namespace

api::v1::StreamServerInterceptor StreamErrorInterceptor(MappingSettings settings) {
  return api::v1::StreamChain({std::make_shared<StreamErrorMapping>(std::move(settings))});
}

api::v1::UnaryServerInterceptor UnaryErrorInterceptor() {
  return UnaryErrorInterceptor(SettingsFromConfig());
}
api::v1::StreamServerInterceptor StreamErrorInterceptor() {
  return StreamErrorInterceptor(SettingsFromConfig());
}

}  // namespace ow::grpcchain
