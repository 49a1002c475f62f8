// Tracer settings and reading them from the Jaeger client's standard environment variables:
//   JAEGER_SERVICE_NAME, JAEGER_DISABLED, JAEGER_RPC_METRICS, JAEGER_TAGS, JAEGER_TRACEID_128BIT,
//   JAEGER_SAMPLER_TYPE, JAEGER_SAMPLER_PARAM, JAEGER_SAMPLING_ENDPOINT,
//   JAEGER_SAMPLER_MANAGER_HOST_PORT, JAEGER_SAMPLER_MAX_OPERATIONS,
//   JAEGER_SAMPLER_REFRESH_INTERVAL, JAEGER_REPORTER_MAX_QUEUE_SIZE,
//   JAEGER_REPORTER_FLUSH_INTERVAL, JAEGER_REPORTER_LOG_SPANS, JAEGER_ENDPOINT, JAEGER_USER,
//   JAEGER_PASSWORD, JAEGER_AGENT_HOST, JAEGER_AGENT_PORT,
//   JAEGER_REPORTER_ATTEMPT_RECONNECTING_DISABLED, JAEGER_REPORTER_ATTEMPT_RECONNECT_INTERVAL.
// Values are read and checked the way the Go client reads them (Go booleans, integers, floats
// and durations), so a setting that works for one works for the other.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/tracing/tag.h"

namespace ow::lib::tracing {

// Reads one environment variable; nullopt when unset. Tests pass a table instead of the
// process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment (getenv).
EnvLookup SystemEnv();

inline constexpr std::string_view kSamplerTypeConst = "const";
inline constexpr std::string_view kSamplerTypeProbabilistic = "probabilistic";
inline constexpr std::string_view kSamplerTypeRateLimiting = "ratelimiting";
inline constexpr std::string_view kSamplerTypeLowerBound = "lowerbound";
inline constexpr std::string_view kSamplerTypeRemote = "remote";

inline constexpr std::string_view kDefaultAgentHost = "localhost";
inline constexpr int kDefaultAgentPort = 6831;
inline constexpr int kDefaultSamplingServerPort = 5778;
inline constexpr std::string_view kDefaultSamplingServerURL = "http://127.0.0.1:5778/sampling";

struct SamplerConfig {
  // "const", "probabilistic", "ratelimiting" or "remote" (case does not matter); empty means
  // remote.
  std::string type;
  // const: 0 never, anything else always; probabilistic: the probability (0 to 1);
  // ratelimiting: traces per second; remote: the probability used until a strategy arrives.
  double param = 0;
  std::string sampling_server_url;               // empty: kDefaultSamplingServerURL
  int max_operations = 0;                        // 0 or less: 2000
  std::chrono::nanoseconds refresh_interval{0};  // 0 or less: one minute
};

struct ReporterConfig {
  int queue_size = 0;                          // 0 or less: 100 spans
  std::chrono::nanoseconds flush_interval{0};  // 0 or less: one second
  bool log_spans = false;                      // read and checked; this client logs no spans
  // Where the UDP agent listens, "host:port"; empty: "localhost:6831". Unused when
  // collector_endpoint is set.
  std::string local_agent_host_port;
  // When false the agent's host name is resolved again every attempt_reconnect_interval
  // (0 or less: 30 seconds), so an agent that moves is followed.
  bool disable_attempt_reconnecting = false;
  std::chrono::nanoseconds attempt_reconnect_interval{0};
  // When set, spans are POSTed to this collector URL instead of sent to the agent.
  std::string collector_endpoint;
  std::string user;  // basic authentication at the collector, with password
  std::string password;
};

struct Config {
  std::string service_name;
  bool disabled = false;     // a tracer that records and reports nothing
  bool rpc_metrics = false;  // read and checked; this client keeps no RPC metrics
  bool gen_128bit = false;   // 128-bit trace ids
  std::vector<Tag> tags;     // process tags
  SamplerConfig sampler;
  ReporterConfig reporter;
};

// The settings from the environment; unset variables leave the defaults above. A value that
// cannot be read fails with "cannot parse env var NAME=VALUE: <reason>" (inside "cannot obtain
// sampler config from env: " or "cannot obtain reporter config from env: " for those groups).
Result<Config> ConfigFromEnv(const EnvLookup& lookup);

// Go's time.ParseDuration ("300ms", "1.5h", "2h45m", "-1s"), for the duration settings.
Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view s);

}  // namespace ow::lib::tracing
