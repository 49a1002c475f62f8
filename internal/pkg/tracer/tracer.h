// The process-wide tracer: spans around every call of the gRPC server and
// every call the agent makes, reported to a Jaeger agent.
#pragma once

#include <memory>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/tracing/tracer.h"
#include "pkg/api/v1/clients.h"
#include "pkg/api/v1/server.h"

namespace ow::tracer {

// Closes the tracer (flushing queued spans) when destroyed or closed.
class Closer {
 public:
  Closer() = default;
  explicit Closer(std::shared_ptr<lib::tracing::Tracer> t) : tracer_(std::move(t)) {}
  Closer(Closer&&) = default;
  Closer& operator=(Closer&&) = default;
  ~Closer() { Close(); }
  void Close() {
    if (tracer_) tracer_->Close();
    tracer_.reset();
  }

 private:
  std::shared_ptr<lib::tracing::Tracer> tracer_;
};

// Reads the JAEGER_* environment, names the service ("jaeger.service.name",
// else `service_name`), samples everything outside production and makes the
// tracer the process-wide one, which the gRPC chains built afterwards trace with.
Result<Closer> Initialize(const std::string& service_name,
                          const lib::tracing::EnvLookup& env = lib::tracing::SystemEnv());

// The process-wide tracer, or null before Initialize.
std::shared_ptr<lib::tracing::Tracer> Global();

// The tracer that the spans of a call's own work start from: the one whose server step traced
// the call (WithTracer), else the process-wide one; null when there is neither.
std::shared_ptr<lib::tracing::Tracer> TracerFrom(const Context& ctx);
ContextPtr WithTracer(const ContextPtr& ctx, std::shared_ptr<lib::tracing::Tracer> t);

// The call's span (a no-op span when it has none).
lib::tracing::Span SpanFrom(const Context& ctx);
ContextPtr WithSpan(const ContextPtr& ctx, lib::tracing::Span span);

api::v1::UnaryServerInterceptor UnaryServerInterceptor(std::shared_ptr<lib::tracing::Tracer> t);
api::v1::StreamServerInterceptor StreamServerInterceptor(std::shared_ptr<lib::tracing::Tracer> t);
api::v1::ClientInterceptor ClientInterceptor(std::shared_ptr<lib::tracing::Tracer> t);

}  // namespace ow::tracer
