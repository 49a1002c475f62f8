/*
 * Builds the interceptor chains for unary and stream calls. A unary step wraps the rest of the
 * call in a function, while a stream step is split into Begin, an optional replacement stream and
 * End. The context travels inwards, gaining a logger and the result of authorization, and errors
 * travel outwards. The order matters: error mapping is innermost, so logging and metrics get
 * errors already mapped, while an exception from a unary handler passes the mapping by and becomes
 * an error only in the recovery step around it.
 */
#include "internal/pkg/grpc/chain.h"

#include <chrono>
#include <exception>

#include "internal/pkg/grpc/error_mapping.h"
#include "internal/pkg/iam/iam.h"
#include "internal/pkg/logger/logger.h"
#include "internal/pkg/observability/grpc_metrics.h"
#include "internal/pkg/observability/interceptor/interceptor.h"
#include "internal/pkg/tracer/tracer.h"
#include "lib/gocompat/gocompat.h"
#include "pkg/api/v1/validate.h"

namespace ow::grpcchain {

using observability::CodeName;
using observability::CodeOf;

namespace {

using api::v1::CallInfo;
using api::v1::ServerStream;
using api::v1::UnaryHandler;
namespace pb = google::protobuf;

// Go's time.RFC3339 in local time: seconds and the zone offset.
std::string RFC3339(std::chrono::system_clock::time_point t) {
  // Flooring to whole seconds leaves the nanosecond format no fraction to print.
  return lib::gocompat::FormatRFC3339NanoLocal(std::chrono::floor<std::chrono::seconds>(t));
}

// The default takes Unknown (2), Unimplemented (12), Internal (13) and DataLoss (15), as well as
// numbers outside the gRPC range, so an unexpected code is logged as an error and not hidden at a
// lower level.
logger::Level LevelFor(int code) {
  switch (code) {
    case 0:   // OK
    case 1:   // Canceled
    case 3:   // InvalidArgument
    case 5:   // NotFound
    case 6:   // AlreadyExists
    case 16:  // Unauthenticated
      return logger::Level::kInfo;
    case 4:   // DeadlineExceeded
    case 7:   // PermissionDenied
    case 8:   // ResourceExhausted
    case 9:   // FailedPrecondition
    case 10:  // Aborted
    case 11:  // OutOfRange
    case 14:  // Unavailable
      return logger::Level::kWarn;
    default:
      return logger::Level::kError;
  }
}

// The per-call logger and the fields of its start.
ContextPtr WithCallLogger(const ContextPtr& ctx, const CallInfo& info,
                          std::chrono::system_clock::time_point start) {
  const std::string& full = info.method->full_method;
  // A full method has the form "/package.Service/Method". With the last slash at 33, substr(1, 32)
  // is the service without its leading slash, and the method is what follows the slash. A name
  // without a slash is used for both.
  const size_t slash = full.rfind('/');
  const std::string service = slash == std::string::npos ? full : full.substr(1, slash - 1);
  const std::string method = slash == std::string::npos ? full : full.substr(slash + 1);
  const std::string start_time = RFC3339(start);
  logger::Logger base = logger::GetLogger();
  logger::Logger call;
  // gRPC gives a call without a deadline the largest time point. That would be a meaningless date
  // in the log, so the field is left out then, and also when the context holds no server call.
  if (const auto* server_call = ctx->Value(api::v1::kServerCallKey);
      server_call != nullptr &&
      server_call->Raw()->deadline() != std::chrono::system_clock::time_point::max()) {
    const std::string deadline = RFC3339(server_call->Raw()->deadline());
    call =
        base.With(logger::String("grpc.start_time", start_time),
                  logger::String("grpc.request.deadline", deadline),
                  logger::String("system", "grpc"), logger::String("span.kind", "server"),
                  logger::String("grpc.service", service), logger::String("grpc.method", method));
  } else {
    call =
        base.With(logger::String("grpc.start_time", start_time), logger::String("system", "grpc"),
                  logger::String("span.kind", "server"), logger::String("grpc.service", service),
                  logger::String("grpc.method", method));
  }
  // The logger travels in the returned context. LogFinished must be given that context or one
  // derived from it, or its line lacks these fields.
  return logger::WithLogger(*ctx, std::move(call));
}

// Writes the closing line of a failed call; both logging steps call it only when the result holds
// an error. The level and the code's name come from the same code, so they cannot disagree.
void LogFinished(const Context& ctx, bool stream, std::chrono::steady_clock::time_point start,
                 const Error& error) {
  const int code = CodeOf(error);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Counting in microseconds before dividing keeps the fraction: 1500 microseconds become 1.5 ms,
  // where a cast to milliseconds would give 1.
  const float ms =
      static_cast<float>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) /
      1000.0f;
  const std::string name = CodeName(code);
  const std::string msg =
      (stream ? "finished streaming call with code " : "finished unary call with code ") + name;
  const logger::Field fields[] = {logger::String("error", error.Text()),
                                  logger::String("grpc.code", name),
                                  logger::Float32("grpc.time_ms", ms)};
  logger::GetLogger(ctx).Log(LevelFor(code), logger::Msg(msg, __FILE__, __LINE__), fields);
}

// A stream whose received messages are checked as they arrive.
class ValidatingStream final : public api::v1::ServerStreamWrapper {
 public:
  using ServerStreamWrapper::ServerStreamWrapper;
  Result<void> RecvMsg(pb::Message* m) override {
    // A failed receive is passed on as it is, and the message is not validated, since it may not
    // have been filled.
    if (auto r = inner_.RecvMsg(m); !r) return r;
    // A validation failure reaches the handler as the result of its receive, after the message has
    // already been taken from the stream.
    return api::v1::Validate(*m);
  }
};

// An exception_ptr can only be inspected by throwing it again. A thrown value not derived from
// std::exception has no text to ask for, so it gets a fixed one.
std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

// 13 is gRPC's INTERNAL.
Error Internal(std::string text) { return Error(std::move(text)).WithCode(13); }

}  // namespace

UnaryServerInterceptor ChainUnary(std::vector<UnaryServerInterceptor> steps) {
  // Calling an empty std::function throws, so empty steps are removed once, before any call. This
  // is how tracing drops out when there is no tracer.
  std::erase_if(steps, [](const auto& s) { return !s; });
  return [steps = std::move(steps)](const ContextPtr& ctx, const pb::Message& req,
                                    const CallInfo& info, const UnaryHandler& last) {
    // Step i calls step i+1; the last step calls the service's handler.
    std::function<Result<void>(size_t, const ContextPtr&, const pb::Message&)> run =
        [&](size_t i, const ContextPtr& c, const pb::Message& r) -> Result<void> {
      // With two steps, run(0) calls step 0, whose continuation is run(1), and that of step 1 is
      // run(2), which reaches the handler. With no steps the handler is called at once.
      if (i == steps.size()) return last(c, r);
      // Only i is copied; run, info and last are captured by reference and end with this call. A
      // step must therefore use its continuation before it returns and must not store it. Not
      // calling it ends the call at that step.
      return steps[i](c, r, info, [&, i](const ContextPtr& c2, const pb::Message& r2) {
        return run(i + 1, c2, r2);
      });
    };
    return run(0, ctx, req);
  };
}

StreamServerInterceptor ChainStream(std::vector<StreamServerInterceptor> steps) {
  std::vector<std::shared_ptr<const api::v1::SplitStreamStep>> all;
  // An interceptor may already hold several steps, so they are flattened into one list in order.
  // One without steps adds nothing, so no filter is needed as in ChainUnary.
  for (const auto& s : steps) all.insert(all.end(), s.Steps().begin(), s.Steps().end());
  return api::v1::StreamChain(std::move(all));
}

UnaryServerInterceptor UnaryLoggingStep() {
  return [](const ContextPtr& ctx, const pb::Message& req, const CallInfo& info,
            const UnaryHandler& next) -> Result<void> {
    // The steady clock measures the duration, because the system clock can be adjusted during a
    // call. The system time is taken separately, for the start time in the log.
    const auto start = std::chrono::steady_clock::now();
    const ContextPtr call_ctx = WithCallLogger(ctx, info, std::chrono::system_clock::now());
    auto r = next(call_ctx, req);
    // A successful call writes no closing line here. The logger is read from call_ctx, since the
    // incoming ctx does not have the call's fields.
    if (!r) LogFinished(*call_ctx, false, start, r.error());
    return r;
  };
}

namespace {

// A step of stream calls from its two halves.
StreamServerInterceptor Split(std::shared_ptr<const api::v1::SplitStreamStep> step) {
  return api::v1::StreamChain({std::move(step)});
}

class StreamLogging final : public api::v1::SplitStreamStep {
  class Call final : public api::v1::StepCall {
   public:
    // Passes the result on unchanged. The logger is found through the stream's context, where
    // Begin put it.
    Result<void> End(ServerStream& stream, Result<void> r) override {
      if (!r) LogFinished(*stream.Context(), true, start_, r.error());
      return r;
    }

   private:
    // Set when Begin creates the Call, so the time covers everything from there to End. Each
    // stream has its own Call, which keeps the shared step free of per-call state.
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  };

 public:
  Result<std::unique_ptr<api::v1::StepCall>> Begin(ServerStream& stream,
                                                   const CallInfo& info) const override {
    auto call = std::make_unique<Call>();
    stream.SetContext(WithCallLogger(stream.Context(), info, std::chrono::system_clock::now()));
    return call;
  }
};

class StreamAuth final : public api::v1::SplitStreamStep {
 public:
  Result<std::unique_ptr<api::v1::StepCall>> Begin(ServerStream& stream,
                                                   const CallInfo& info) const override {
    // A service that supplies its own rule decides alone; the default rule is asked only when
    // there is none. UnaryAuthStep makes the same choice, so a change here belongs there too.
    auto authed = info.auth_override != nullptr ? info.auth_override->AuthFuncOverride(
                                                      stream.Context(), info.method->full_method)
                                                : iam::AuthorizeDefault(stream.Context());
    if (!authed) return std::unexpected(authed.error());
    // A stream step has no continuation to hand a context to, so the authorized one is set on the
    // stream for those that read it later.
    stream.SetContext(*authed);
    return std::make_unique<api::v1::StepCall>();
  }
};

class StreamValidation final : public api::v1::SplitStreamStep {
  class Call final : public api::v1::StepCall {
   public:
    explicit Call(ServerStream& inner) : checked_(inner) {}
    // Offers the checking wrapper in place of the original stream. The wrapper belongs to this
    // Call and refers to the inner stream, so both must outlive its use.
    ServerStream* Stream() override { return &checked_; }

   private:
    ValidatingStream checked_;
  };

 public:
  Result<std::unique_ptr<api::v1::StepCall>> Begin(ServerStream& stream,
                                                   const CallInfo&) const override {
    return std::make_unique<Call>(stream);
  }
};

// A stream handler's fault becomes the call's failure in the call's reactor itself; this step
// keeps recovery's place among the steps.
class StreamRecovery final : public api::v1::SplitStreamStep {
 public:
  Result<std::unique_ptr<api::v1::StepCall>> Begin(ServerStream&, const CallInfo&) const override {
    return std::make_unique<api::v1::StepCall>();
  }
};

}  // namespace

StreamServerInterceptor StreamLoggingStep() { return Split(std::make_shared<StreamLogging>()); }

UnaryServerInterceptor UnaryAuthStep() {
  return [](const ContextPtr& ctx, const pb::Message& req, const CallInfo& info,
            const UnaryHandler& next) -> Result<void> {
    auto authed = info.auth_override != nullptr
                      ? info.auth_override->AuthFuncOverride(ctx, info.method->full_method)
                      : iam::AuthorizeDefault(ctx);
    if (!authed) return std::unexpected(authed.error());
    // Passes on the context returned by authorization, not the incoming one, so whatever the rule
    // added is visible further in.
    return next(*authed, req);
  };
}

StreamServerInterceptor StreamAuthStep() { return Split(std::make_shared<StreamAuth>()); }

UnaryServerInterceptor UnaryValidationStep() {
  return [](const ContextPtr& ctx, const pb::Message& req, const CallInfo&,
            const UnaryHandler& next) -> Result<void> {
    // A unary call has its one request at hand, so it is checked before anything further in runs.
    // Stream messages can only be checked as they are received.
    if (auto v = api::v1::Validate(req); !v) return v;
    return next(ctx, req);
  };
}

StreamServerInterceptor StreamValidationStep() {
  return Split(std::make_shared<StreamValidation>());
}

UnaryServerInterceptor UnaryRecoveryStep() {
  return [](const ContextPtr& ctx, const pb::Message& req, const CallInfo&,
            const UnaryHandler& next) -> Result<void> {
    try {
      // Covers the steps further in as well as the handler. Steps outside this one see an ordinary
      // error with code 13 and can finish their own work, such as logging.
      return next(ctx, req);
    } catch (...) {
      return Fail(Internal(FaultText(std::current_exception())));
    }
  };
}

StreamServerInterceptor StreamRecoveryStep() { return Split(std::make_shared<StreamRecovery>()); }

UnaryServerInterceptor GetUnaryServerInterceptor() {
  return GetUnaryServerInterceptor(tracer::Global());
}

StreamServerInterceptor GetStreamServerInterceptor() {
  return GetStreamServerInterceptor(tracer::Global());
}

UnaryServerInterceptor GetUnaryServerInterceptor(std::shared_ptr<lib::tracing::Tracer> tracer) {
  UnaryServerInterceptor tracing;
  if (tracer) tracing = tracer::UnaryServerInterceptor(std::move(tracer));
  // Logging and metrics stand outside authorization, so refused calls pass back through them too.
  // Validation comes after authorization, so an unauthorized caller gets the refusal and not
  // details about its request.
  return ChainUnary({tracing, UnaryLoggingStep(), observability::UnaryServerMetricsInterceptor(),
                     UnaryAuthStep(), iam::UnaryServerInterceptor(), UnaryValidationStep(),
                     UnaryRecoveryStep(),
                     observability::interceptor::UnaryServerInterceptor(iam::CallerRealm),
                     UnaryErrorInterceptor()});
}

StreamServerInterceptor GetStreamServerInterceptor(std::shared_ptr<lib::tracing::Tracer> tracer) {
  // Without a tracer this stays default-constructed and contributes no steps. The order below must
  // match the unary chain.
  StreamServerInterceptor tracing;
  if (tracer) tracing = tracer::StreamServerInterceptor(std::move(tracer));
  return ChainStream({tracing, StreamLoggingStep(), observability::StreamServerMetricsInterceptor(),
                      StreamAuthStep(), iam::StreamServerInterceptor(), StreamValidationStep(),
                      StreamRecoveryStep(),
                      observability::interceptor::StreamServerInterceptor(iam::CallerRealm),
                      StreamErrorInterceptor()});
}

}  // namespace ow::grpcchain
