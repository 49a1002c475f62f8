// The tracer: starts spans (new traces or children of a propagated context), decides sampling
// for new traces, and reports finished sampled spans to a Jaeger agent (UDP) or collector
// (HTTP) through a bounded queue. Thread-safe. Close (also run by the destructor) sends the
// spans still queued.
//
// Typical use by an RPC step:
//   auto parent = tracer.Extract(lookup);            // server: from the request headers
//   Span span = tracer.StartSpan(method, parent ? *parent : std::nullopt,
//                                {{"span.kind", "server"}, {"component", "gRPC"}});
//   ... span.SetTag("error", true); span.LogFields({{"event", "error"}, {"message", text}});
//   span.Finish();
//   tracer.Inject(span.Context(), setter);           // client: into the outgoing headers
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/tracing/config.h"
#include "lib/tracing/jaeger_thrift.h"
#include "lib/tracing/reporter.h"
#include "lib/tracing/sampler.h"
#include "lib/tracing/sender.h"
#include "lib/tracing/span.h"
#include "lib/tracing/span_context.h"
#include "lib/tracing/tag.h"

namespace ow::lib::tracing {

// The "jaeger.version" process tag.
inline constexpr std::string_view kClientVersion = "C++-1.0.0";

// Replacements for parts NewTracer would otherwise build from the configuration.
struct TracerOptions {
  std::unique_ptr<Sender> sender;
  std::unique_ptr<Sampler> sampler;
};

class Tracer;
Result<std::unique_ptr<Tracer>> NewTracer(Config config, TracerOptions options);

class Tracer {
 public:
  ~Tracer();
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // A child of `parent` when it is valid (same trace, parent's flags), else the root of a new
  // trace whose sampling the sampler decides; a sampled root also carries the sampler's tags.
  // A disabled tracer returns a no-op span.
  Span StartSpan(std::string operation_name,
                 const std::optional<SpanContext>& parent = std::nullopt,
                 std::vector<Tag> tags = {}) const;

  // As the free Extract/Inject of span_context.h; a disabled tracer finds no context and
  // writes no header.
  Result<std::optional<SpanContext>> Extract(const HeaderLookup& lookup) const;
  void Inject(const SpanContext& context, const HeaderSetter& setter) const;

  // Stops the sampler, sends the queued spans and closes the sender. Idempotent.
  void Close();

  bool Disabled() const;
  const std::string& ServiceName() const;
  const Process& GetProcess() const;
  ReporterStats Stats() const;

 private:
  friend Result<std::unique_ptr<Tracer>> NewTracer(Config config, TracerOptions options);
  struct State;
  explicit Tracer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Builds the tracer `config` describes. Fails with "no service name provided" when the
// service name is empty (unless disabled), on an invalid sampler setting, and when the agent
// address cannot be resolved with reconnecting disabled.
Result<std::unique_ptr<Tracer>> NewTracer(Config config, TracerOptions options = {});

// ConfigFromEnv(lookup), with `service_name` in place of JAEGER_SERVICE_NAME when it is not
// empty, then NewTracer.
Result<std::unique_ptr<Tracer>> NewTracerFromEnv(std::string_view service_name,
                                                 const EnvLookup& lookup = SystemEnv());

}  // namespace ow::lib::tracing
