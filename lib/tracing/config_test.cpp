/*
 * Checks how tracing settings are read from environment variables and how Go-style durations are
 * parsed. The configuration tests pass ConfigFromEnv a lookup built by Env from a map, so no test
 * sets a process variable and none depends on another. Success cases compare the parsed fields,
 * failure cases the whole error text. The last test calls ParseGoDuration directly, with one table
 * of accepted texts and one of refused ones.
 */
#include "lib/tracing/config.h"

#include <map>

#include <gtest/gtest.h>

namespace ow::lib::tracing {
namespace {

using namespace std::chrono_literals;

// The lambda owns the map, so the lookup stays usable after the caller's braces are gone. A
// missing name gives nullopt, while a name mapped to "" gives an empty string, which keeps unset
// and empty apart.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// With nothing set, loading succeeds and most fields stay empty or zero. A Reporter given this
// queue size and flush interval of 0 falls back to its own defaults, 100 spans and one second.
TEST(ConfigTest, DefaultsWithEmptyEnvironment) {
  auto c = ConfigFromEnv(Env({}));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->service_name, "");
  EXPECT_FALSE(c->disabled);
  EXPECT_FALSE(c->gen_128bit);
  EXPECT_TRUE(c->tags.empty());
  EXPECT_EQ(c->sampler.type, "");
  EXPECT_EQ(c->sampler.param, 0);
  // Stays empty although the agent address below defaults to localhost: the sampling URL is
  // derived from the agent host just when that host is set.
  EXPECT_EQ(c->sampler.sampling_server_url, "");
  EXPECT_EQ(c->reporter.local_agent_host_port, "localhost:6831");
  EXPECT_EQ(c->reporter.collector_endpoint, "");
  EXPECT_EQ(c->reporter.queue_size, 0);
  EXPECT_EQ(c->reporter.flush_interval, 0ns);
}

TEST(ConfigTest, ReadsEverySetting) {
  auto c = ConfigFromEnv(Env({
      {"JAEGER_SERVICE_NAME", "svc"},
      {"JAEGER_DISABLED", "false"},
      {"JAEGER_RPC_METRICS", "1"},
      {"JAEGER_TAGS", "a=1, b = two ,c=${OW_TEST_UNSET:fallback},d=${OW_TEST_SET:fallback},e="},
      {"OW_TEST_SET", "from-env"},
      {"JAEGER_TRACEID_128BIT", "true"},
      {"JAEGER_SAMPLER_TYPE", "probabilistic"},
      {"JAEGER_SAMPLER_PARAM", "0.25"},
      {"JAEGER_SAMPLER_MAX_OPERATIONS", "7"},
      {"JAEGER_SAMPLER_REFRESH_INTERVAL", "1m30s"},
      {"JAEGER_REPORTER_MAX_QUEUE_SIZE", "42"},
      {"JAEGER_REPORTER_FLUSH_INTERVAL", "250ms"},
      {"JAEGER_REPORTER_LOG_SPANS", "T"},
      {"JAEGER_AGENT_HOST", "agent.local"},
      {"JAEGER_AGENT_PORT", "16831"},
      {"JAEGER_REPORTER_ATTEMPT_RECONNECTING_DISABLED", "false"},
      {"JAEGER_REPORTER_ATTEMPT_RECONNECT_INTERVAL", "5s"},
  }));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->service_name, "svc");
  // Set as "1"; log_spans below is set as "T" and gen_128bit as "true", so three spellings of a
  // true value are covered.
  EXPECT_TRUE(c->rpc_metrics);
  EXPECT_TRUE(c->gen_128bit);
  // Blanks around keys and values are trimmed, so " b = two " becomes b and two. ${NAME:default}
  // is resolved through the same lookup: OW_TEST_UNSET is absent and yields "fallback",
  // OW_TEST_SET yields "from-env". A key with nothing after the equals sign is a valid tag with an
  // empty value. Order follows the variable.
  const std::vector<Tag> tags = {
      {"a", "1"}, {"b", "two"}, {"c", "fallback"}, {"d", "from-env"}, {"e", ""}};
  EXPECT_EQ(c->tags, tags);
  EXPECT_EQ(c->sampler.type, "probabilistic");
  // 0.25 has an exact binary form, so comparing for equality is sound here.
  EXPECT_EQ(c->sampler.param, 0.25);
  EXPECT_EQ(c->sampler.max_operations, 7);
  // 1m30s is 60 + 30 seconds.
  EXPECT_EQ(c->sampler.refresh_interval, 90s);
  // The agent host also serves sampling strategies.
  EXPECT_EQ(c->sampler.sampling_server_url, "http://agent.local:5778/sampling");
  EXPECT_EQ(c->reporter.queue_size, 42);
  EXPECT_EQ(c->reporter.flush_interval, 250ms);
  EXPECT_TRUE(c->reporter.log_spans);
  // The configured port goes into the agent address alone; the sampling URL above uses the same
  // host but keeps port 5778.
  EXPECT_EQ(c->reporter.local_agent_host_port, "agent.local:16831");
  EXPECT_FALSE(c->reporter.disable_attempt_reconnecting);
  EXPECT_EQ(c->reporter.attempt_reconnect_interval, 5s);
}

// Three variables can supply the sampling address. The explicit endpoint wins over the manager
// host and port, which in turn wins over the agent host.
TEST(ConfigTest, SamplingEndpointPrecedence) {
  auto c = ConfigFromEnv(Env({{"JAEGER_SAMPLING_ENDPOINT", "http://a/sampling"},
                              {"JAEGER_SAMPLER_MANAGER_HOST_PORT", "b:5778"},
                              {"JAEGER_AGENT_HOST", "c"}}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->sampler.sampling_server_url, "http://a/sampling");
  c = ConfigFromEnv(
      Env({{"JAEGER_SAMPLER_MANAGER_HOST_PORT", "b:5778"}, {"JAEGER_AGENT_HOST", "c"}}));
  ASSERT_TRUE(c);
  // The value is taken as written, with no scheme or path added, unlike the URL built from an
  // agent host.
  EXPECT_EQ(c->sampler.sampling_server_url, "b:5778");
}

// Host and port default separately: setting one leaves the other at localhost or 6831. An IPv6
// host is put in brackets, since otherwise its colons would run into the one before the port.
TEST(ConfigTest, AgentAddressForms) {
  auto c = ConfigFromEnv(Env({{"JAEGER_AGENT_PORT", "7000"}}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->reporter.local_agent_host_port, "localhost:7000");
  c = ConfigFromEnv(Env({{"JAEGER_AGENT_HOST", "::1"}}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->reporter.local_agent_host_port, "[::1]:6831");
}

// The port text here is no number and would fail to parse, as "abc" does in
// RejectsUnreadableValues. Success therefore shows that the agent settings are skipped once an
// endpoint is given.
TEST(ConfigTest, CollectorEndpointWithCredentials) {
  auto c = ConfigFromEnv(Env({{"JAEGER_ENDPOINT", "http://collector:14268/api/traces"},
                              {"JAEGER_USER", "u"},
                              {"JAEGER_PASSWORD", "p"},
                              {"JAEGER_AGENT_PORT", "not read with an endpoint"}}));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->reporter.collector_endpoint, "http://collector:14268/api/traces");
  EXPECT_EQ(c->reporter.user, "u");
  EXPECT_EQ(c->reporter.password, "p");
}

// "bogus" is not a duration, so loading can succeed here just because the interval is not parsed
// when reconnecting is off.
TEST(ConfigTest, ReconnectIntervalIgnoredWhenReconnectingDisabled) {
  auto c = ConfigFromEnv(Env({{"JAEGER_REPORTER_ATTEMPT_RECONNECTING_DISABLED", "true"},
                              {"JAEGER_REPORTER_ATTEMPT_RECONNECT_INTERVAL", "bogus"}}));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->reporter.disable_attempt_reconnecting);
}

TEST(ConfigTest, RejectsUnreadableValues) {
  // Sampler and reporter failures carry these prefixes; the first three cases, which belong to
  // neither, come without one.
  const std::string kSampler = "cannot obtain sampler config from env: ";
  const std::string kReporter = "cannot obtain reporter config from env: ";
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  };
  // Near misses matter most here: "1.5" is a number but not an integer, "5" is a duration without
  // its unit, and a user without a password fails just as a password without a user does.
  const Case cases[] = {
      {{{"JAEGER_DISABLED", "maybe"}},
       "cannot parse env var JAEGER_DISABLED=maybe: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax"},
      {{{"JAEGER_TRACEID_128BIT", "yes"}},
       "cannot parse env var JAEGER_TRACEID_128BIT=yes: strconv.ParseBool: parsing \"yes\": "
       "invalid syntax"},
      {{{"JAEGER_TAGS", "a=1,broken"}},
       "cannot parse env var JAEGER_TAGS=a=1,broken: tag \"broken\" is not of the form key=value"},
      {{{"JAEGER_SAMPLER_PARAM", "x"}},
       kSampler + "cannot parse env var JAEGER_SAMPLER_PARAM=x: strconv.ParseFloat: parsing "
                  "\"x\": invalid syntax"},
      {{{"JAEGER_SAMPLER_MAX_OPERATIONS", "1.5"}},
       kSampler + "cannot parse env var JAEGER_SAMPLER_MAX_OPERATIONS=1.5: strconv.ParseInt: "
                  "parsing \"1.5\": invalid syntax"},
      {{{"JAEGER_SAMPLER_REFRESH_INTERVAL", "5"}},
       kSampler + "cannot parse env var JAEGER_SAMPLER_REFRESH_INTERVAL=5: time: missing unit "
                  "in duration \"5\""},
      {{{"JAEGER_REPORTER_MAX_QUEUE_SIZE", "many"}},
       kReporter + "cannot parse env var JAEGER_REPORTER_MAX_QUEUE_SIZE=many: strconv.ParseInt: "
                   "parsing \"many\": invalid syntax"},
      {{{"JAEGER_REPORTER_FLUSH_INTERVAL", "1x"}},
       kReporter + "cannot parse env var JAEGER_REPORTER_FLUSH_INTERVAL=1x: time: unknown unit "
                   "\"x\" in duration \"1x\""},
      {{{"JAEGER_AGENT_PORT", "abc"}},
       kReporter + "cannot parse env var JAEGER_AGENT_PORT=abc: strconv.ParseInt: parsing "
                   "\"abc\": invalid syntax"},
      {{{"JAEGER_ENDPOINT", "not a url"}},
       kReporter + "cannot parse env var JAEGER_ENDPOINT=not a url: parse \"not a url\": "
                   "invalid URI for request"},
      {{{"JAEGER_ENDPOINT", "http://c/api/traces"}, {"JAEGER_USER", "u"}},
       kReporter + "you must set JAEGER_USER and JAEGER_PASSWORD env vars together"},
      {{{"JAEGER_ENDPOINT", "http://c/api/traces"}, {"JAEGER_PASSWORD", "p"}},
       kReporter + "you must set JAEGER_USER and JAEGER_PASSWORD env vars together"},
  };
  for (const auto& c : cases) {
    auto config = ConfigFromEnv(Env(c.env));
    // ASSERT rather than EXPECT, because the next line reads an error that a successful result
    // does not have. The expected text names the case that failed.
    ASSERT_FALSE(config) << c.error;
    EXPECT_EQ(config.error().Text(), c.error);
  }
}

TEST(ConfigTest, GoDurations) {
  // "0" needs no unit, while "1" is refused below. A sign covers the whole text, so -1m30s is -(60
  // + 30) seconds. Digits may be missing on one side of the point, as in ".5s" and "1.s", but not
  // on both.
  const std::pair<std::string, std::chrono::nanoseconds> good[] = {
      {"0", 0ns},        {"1s", 1s},
      {"+5ns", 5ns},     {"300ms", 300ms},
      {"1.5h", 90min},   {"-1m30s", -90s},
      {"1\u00b5s", 1us}, {"2us", 2us},
      {".5s", 500ms},    {"1h2m3s4ms", 1h + 2min + 3s + 4ms},
      {"1.s", 1s},
  };
  for (const auto& [text, want] : good) {
    auto d = ParseGoDuration(text);
    ASSERT_TRUE(d) << text << ": " << d.error().Text();
    EXPECT_EQ(*d, want) << text;
  }
  // The messages tell three failures apart: malformed text, a number without a unit, and an
  // unknown unit (there is no day). The last entry is well formed but overflows: 9999999999 hours
  // is about 3.6e22 ns, and a signed 64-bit count ends near 9.2e18.
  const std::pair<std::string, std::string> bad[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"3d", "time: unknown unit \"d\" in duration \"3d\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  for (const auto& [text, error] : bad) {
    auto d = ParseGoDuration(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().Text(), error);
  }
}

}  // namespace
}  // namespace ow::lib::tracing
