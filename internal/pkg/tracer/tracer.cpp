/*
 * Starts, marks and finishes the spans around gRPC calls and keeps the process-wide tracer. On the
 * server side, a span continues the trace found in the call's metadata and is put into the context
 * with its tracer. A client call made with that context becomes a child of the span and sends its
 * own trace context on, which links the processes into one trace. Initialize sets the tracer that
 * Global returns; the interceptors use the one they were given.
 */
#include "internal/pkg/tracer/tracer.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "internal/pkg/logger/logger.h"
#include "pkg/config/config.h"

namespace ow::tracer {
namespace {

namespace tr = lib::tracing;
constexpr ContextKey<tr::Span> kSpanKey{"tracing span"};
constexpr ContextKey<std::shared_ptr<tr::Tracer>> kTracerKey{"tracer"};

// Function-local statics are built at first use, so the mutex and the slot are ready even for code
// that runs during static initialization.
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
// Hands out a reference to the shared slot; callers hold Mu() for as long as they use it.
std::shared_ptr<tr::Tracer>& Slot() {
  static std::shared_ptr<tr::Tracer> t;
  return t;
}

// The caller's trace context from the call's metadata; none when absent or garbled.
std::optional<tr::SpanContext> Incoming(const Context& ctx, const tr::Tracer& t) {
  // A context that does not come from a server call has no metadata, so its span starts a new
  // trace.
  const auto* call = ctx.Value(api::v1::kServerCallKey);
  if (call == nullptr) return std::nullopt;
  // gRPC keeps metadata keys in lower case, so the name is lowered before the lookup. When a key
  // is repeated, its first value counts.
  auto parent = t.Extract([call](std::string_view name) -> std::optional<std::string> {
    std::string key(name);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto values = call->Metadata(key);
    if (values.empty()) return std::nullopt;
    return values.front();
  });
  if (!parent) return std::nullopt;
  return *parent;
}

tr::Span StartServerSpan(const tr::Tracer& t, const Context& ctx, const std::string& method) {
  return t.StartSpan(method, Incoming(ctx, t),
                     {tr::Tag{std::string(tr::kSpanKindTag), tr::kSpanKindServer},
                      tr::Tag{std::string(tr::kComponentTag), "gRPC"}});
}

ContextPtr Traced(const ContextPtr& ctx, const std::shared_ptr<tr::Tracer>& t,
                  const tr::Span& span) {
  ContextPtr out = WithSpan(WithTracer(ctx, t), span);
  // Log lines carry the trace only when the span has a valid context; otherwise the logger stays
  // as it was.
  if (span.Context().IsValid()) out = logger::WithTrace(*out, span.Context().String());
  return out;
}

void MarkError(const tr::Span& span, const std::string& text) {
  span.SetTag(std::string(tr::kErrorTag), true);
  span.LogFields({tr::Tag{"event", "error"}, tr::Tag{"message", text}});
}

}  // namespace

std::shared_ptr<tr::Tracer> Global() {
  std::lock_guard lock(Mu());
  // The pointer is copied under the lock, so the caller's tracer stays alive even if the slot is
  // replaced afterwards.
  return Slot();
}

std::shared_ptr<tr::Tracer> TracerFrom(const Context& ctx) {
  // A null tracer stored in the context counts as none and falls back to the process-wide one.
  if (const auto* t = ctx.Value(kTracerKey); t != nullptr && *t) return *t;
  return Global();
}

ContextPtr WithTracer(const ContextPtr& ctx, std::shared_ptr<tr::Tracer> t) {
  return ctx->WithValue(kTracerKey,
                        std::make_shared<const std::shared_ptr<tr::Tracer>>(std::move(t)));
}

tr::Span SpanFrom(const Context& ctx) {
  if (const tr::Span* s = ctx.Value(kSpanKey)) return *s;
  return tr::Span();
}

ContextPtr WithSpan(const ContextPtr& ctx, tr::Span span) {
  return ctx->WithValue(kSpanKey, std::make_shared<const tr::Span>(std::move(span)));
}

api::v1::UnaryServerInterceptor UnaryServerInterceptor(std::shared_ptr<tr::Tracer> t) {
  return [t](const ContextPtr& ctx, const google::protobuf::Message& req,
             const api::v1::CallInfo& info, const api::v1::UnaryHandler& next) -> Result<void> {
    // The span covers the rest of the chain and the handler. It is marked before Finish, and the
    // result passes through unchanged.
    tr::Span span = StartServerSpan(*t, *ctx, info.method->full_method);
    auto r = next(Traced(ctx, t, span), req);
    if (!r) MarkError(span, r.error().Text());
    span.Finish();
    return r;
  };
}

namespace {

// Does for streams what the unary interceptor does in one function. The work is split into Begin
// and End, so the span has to live between them in a Call object made for each stream.
class StreamTracing final : public api::v1::SplitStreamStep {
  class Call final : public api::v1::StepCall {
   public:
    explicit Call(tr::Span span) : span_(std::move(span)) {}
    Result<void> End(api::v1::ServerStream&, Result<void> r) override {
      if (!r) MarkError(span_, r.error().Text());
      span_.Finish();
      return r;
    }

   private:
    tr::Span span_;
  };

 public:
  explicit StreamTracing(std::shared_ptr<tr::Tracer> t) : t_(std::move(t)) {}
  Result<std::unique_ptr<api::v1::StepCall>> Begin(api::v1::ServerStream& stream,
                                                   const api::v1::CallInfo& info) const override {
    tr::Span span = StartServerSpan(*t_, *stream.Context(), info.method->full_method);
    // Set before Begin returns, so that later steps and the handler see the span in the stream's
    // context. The span is moved into the Call only after this use.
    stream.SetContext(Traced(stream.Context(), t_, span));
    return std::make_unique<Call>(std::move(span));
  }

 private:
  std::shared_ptr<tr::Tracer> t_;
};

}  // namespace

api::v1::StreamServerInterceptor StreamServerInterceptor(std::shared_ptr<tr::Tracer> t) {
  return api::v1::StreamChain({std::make_shared<StreamTracing>(std::move(t))});
}

api::v1::ClientInterceptor ClientInterceptor(std::shared_ptr<tr::Tracer> t) {
  return [t](const ContextPtr& ctx, const api::v1::ClientCallInfo& info, grpc::ClientContext& call,
             const api::v1::ClientInvoker& next) -> grpc::Status {
    const tr::Span parent = SpanFrom(*ctx);
    std::optional<tr::SpanContext> parent_ctx;
    // Without a valid span in the context, the client span gets no parent and starts a trace of
    // its own.
    if (parent.Context().IsValid()) parent_ctx = parent.Context();
    tr::Span span = t->StartSpan(info.full_method, parent_ctx,
                                 {tr::Tag{std::string(tr::kSpanKindTag), tr::kSpanKindClient},
                                  tr::Tag{std::string(tr::kComponentTag), "gRPC"}});
    // Must come before next(call): gRPC sends the metadata when the call starts, and anything
    // added later would not reach the server. Keys are lowered because gRPC does not accept upper
    // case in them.
    t->Inject(span.Context(), [&call](std::string_view name, std::string_view value) {
      std::string key(name);
      std::transform(key.begin(), key.end(), key.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      call.AddMetadata(key, std::string(value));
    });
    grpc::Status status = next(call);
    if (!status.ok()) MarkError(span, status.error_message());
    span.Finish();
    return status;
  };
}

Result<Closer> Initialize(const std::string& service_name, const tr::EnvLookup& env) {
  auto cfg = tr::ConfigFromEnv(env);
  // Both failure returns come before the slot is written, so a failed Initialize leaves the
  // earlier tracer, or null, in place.
  if (!cfg) return std::unexpected(cfg.error());
  const std::string configured = config::GetString("jaeger.service.name");
  cfg->service_name = configured.empty() ? service_name : configured;
  // Replaces whatever sampler the environment chose; in production that choice stands.
  if (!config::IsProduction()) {
    cfg->sampler.type = "const";
    cfg->sampler.param = 1;
  }
  auto made = tr::NewTracer(std::move(*cfg));
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<tr::Tracer> t(std::move(*made));
  {
    std::lock_guard lock(Mu());
    // The slot and the returned Closer share this tracer. Closing it does not empty the slot, so
    // Global goes on returning the closed tracer.
    Slot() = t;
  }
  logger::Debug("Tracer Initialized");
  return Closer(t);
}

}  // namespace ow::tracer
