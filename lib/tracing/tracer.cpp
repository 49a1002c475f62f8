/*
 * Builds a tracer from its configuration and starts spans with it. NewTracer fills a State in
 * order: process tags, sampler, sender, then the reporter that takes over the sender. Each span of
 * an enabled tracer shares ownership of the reporter, so it does not need the tracer to stay
 * alive. A disabled tracer has neither sampler nor reporter, so StartSpan, Extract and Inject
 * return early, while Close and Stats check the pointers.
 */
#include "lib/tracing/tracer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <memory>
#include <random>

#include "lib/base/random.h"

namespace ow::lib::tracing {
namespace {

// Zero means "no id" in the IsValid() checks, so a zero draw is repeated.
uint64_t RandomId() {
  uint64_t id = 0;
  while (id == 0) id = ThreadRandom()();
  return id;
}

std::optional<std::string> HostName() {
  // The zeroed buffer and the size passed one byte short keep the name terminated even if it is
  // cut off.
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return std::nullopt;
  return std::string(name);
}

// The first IPv4 address of the interfaces that is not a loopback address.
std::optional<std::string> HostIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> result;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // An interface can have no address, so the null test must come before the family is read.
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
    uint32_t host_order = ntohl(in->sin_addr.s_addr);
    if ((host_order >> 24) == 127 || host_order == 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr) {
      result = text;
      // Leaves the loop rather than the function, so the list is still freed.
      break;
    }
  }
  ::freeifaddrs(list);
  return result;
}

bool HasTag(const std::vector<Tag>& tags, std::string_view key) {
  for (const Tag& t : tags) {
    if (t.key == key) return true;
  }
  return false;
}

Process BuildProcess(const Config& config) {
  Process process;
  process.service_name = config.service_name;
  process.tags.push_back(Tag{"jaeger.version", TagValue(kClientVersion)});
  // A configured hostname or ip replaces the machine's value instead of joining it. If the
  // machine's value cannot be found, the tag is left out.
  if (!HasTag(config.tags, "hostname")) {
    if (auto name = HostName()) process.tags.push_back(Tag{"hostname", TagValue(*name)});
  }
  if (!HasTag(config.tags, "ip")) {
    if (auto ip = HostIPv4()) process.tags.push_back(Tag{"ip", TagValue(*ip)});
  }
  for (const Tag& t : config.tags) process.tags.push_back(t);
  return process;
}

}  // namespace

struct Tracer::State {
  bool disabled = false;
  bool gen_128bit = false;
  Process process;
  std::unique_ptr<Sampler> sampler;
  std::shared_ptr<Reporter> reporter;  // spans hold it too, so late Finish calls are safe
};

Tracer::Tracer(std::unique_ptr<State> state) : state_(std::move(state)) {}

// May run after an explicit Close(), so closing the sampler and reporter twice must be harmless.
Tracer::~Tracer() { Close(); }

Span Tracer::StartSpan(std::string operation_name, const std::optional<SpanContext>& parent,
                       std::vector<Tag> tags) const {
  if (state_->disabled) return Span();
  SpanContext context;
  // A parent with a trace id but a zero span id also counts as invalid and leads to a new trace.
  if (parent && parent->IsValid()) {
    context.trace_id = parent->trace_id;
    context.parent_id = parent->span_id;
    // The sampler is not asked for a child, so the root's decision holds for the whole trace.
    context.flags = parent->flags;
    context.span_id = RandomId();
  } else {
    context.trace_id.low = RandomId();
    if (state_->gen_128bit) context.trace_id.high = RandomId();
    // A root span's id is the low half of its trace id.
    context.span_id = context.trace_id.low;
    // Runs after the high half is set, so the sampler sees the final trace id, and before
    // operation_name is moved into the span.
    SamplingDecision decision = state_->sampler->IsSampled(context.trace_id, operation_name);
    if (decision.sampled) {
      context.flags |= kFlagSampled;
      // The sampler's tags come first, as the given tags may deliberately repeat a key.
      tags.insert(tags.begin(), decision.tags.begin(), decision.tags.end());
    }
  }
  // Unsampled spans get a real context too, so the decision not to sample can be passed on.
  return Span(state_->reporter, context, std::move(operation_name), std::move(tags));
}

Result<std::optional<SpanContext>> Tracer::Extract(const HeaderLookup& lookup) const {
  if (state_->disabled) return std::optional<SpanContext>();
  return tracing::Extract(lookup);
}

void Tracer::Inject(const SpanContext& context, const HeaderSetter& setter) const {
  if (state_->disabled) return;
  tracing::Inject(context, setter);
}

void Tracer::Close() {
  if (state_->sampler) state_->sampler->Close();
  if (state_->reporter) state_->reporter->Close();
}

bool Tracer::Disabled() const { return state_->disabled; }
const std::string& Tracer::ServiceName() const { return state_->process.service_name; }
const Process& Tracer::GetProcess() const { return state_->process; }

ReporterStats Tracer::Stats() const {
  if (!state_->reporter) return {};
  return state_->reporter->Stats();
}

Result<std::unique_ptr<Tracer>> NewTracer(Config config, TracerOptions options) {
  auto state = std::make_unique<Tracer::State>();
  if (config.disabled) {
    // Returning here skips the service name check and creates no sampler or sender.
    state->disabled = true;
    state->process.service_name = config.service_name;
    return std::unique_ptr<Tracer>(new Tracer(std::move(state)));
  }
  if (config.service_name.empty()) return Fail("no service name provided");
  state->gen_128bit = config.gen_128bit;
  state->process = BuildProcess(config);

  if (options.sampler) {
    state->sampler = std::move(options.sampler);
  } else {
    auto sampler = NewSampler(config.sampler, config.service_name);
    if (!sampler) return Fail(sampler.error());
    state->sampler = std::move(*sampler);
  }

  std::unique_ptr<Sender> sender = std::move(options.sender);
  const ReporterConfig& rc = config.reporter;
  // A sender from the options wins, then a collector endpoint, then the agent over UDP. The latter
  // two take state->process, which must be complete by now.
  if (!sender && !rc.collector_endpoint.empty()) {
    HttpSenderOptions http;
    http.endpoint = rc.collector_endpoint;
    http.user = rc.user;
    http.password = rc.password;
    sender = NewHttpSender(http, state->process);
  } else if (!sender) {
    UdpSenderOptions udp;
    udp.host_port = rc.local_agent_host_port.empty()
                        ? std::string(kDefaultAgentHost) + ":" + std::to_string(kDefaultAgentPort)
                        : rc.local_agent_host_port;
    udp.disable_attempt_reconnecting = rc.disable_attempt_reconnecting;
    udp.attempt_reconnect_interval = rc.attempt_reconnect_interval;
    auto made = NewUdpSender(udp, state->process);
    if (!made) {
      // No Tracer exists yet whose destructor would close the sampler.
      state->sampler->Close();
      return Fail(made.error());
    }
    sender = std::move(*made);
  }
  state->reporter = std::make_shared<Reporter>(std::move(sender), rc.queue_size, rc.flush_interval);
  return std::unique_ptr<Tracer>(new Tracer(std::move(state)));
}

Result<std::unique_ptr<Tracer>> NewTracerFromEnv(std::string_view service_name,
                                                 const EnvLookup& lookup) {
  auto config = ConfigFromEnv(lookup);
  if (!config) return Fail(config.error());
  // Set before NewTracer rejects an empty name, so a given name is enough when the configuration
  // holds none.
  if (!service_name.empty()) config->service_name = std::string(service_name);
  return NewTracer(std::move(*config));
}

}  // namespace ow::lib::tracing
