/*
 * Builds a Config from the JAEGER_* variables and parses the number, duration, tag and URL forms
 * they use. ConfigFromEnv starts from the struct's defaults, reads the general settings, then lets
 * SamplerFromEnv and ReporterFromEnv overwrite their parts in place. Variables are read through
 * the caller's EnvLookup; only SystemEnv touches the process environment. The Read helpers and
 * NonEmpty treat an empty variable like an unset one, and the first value that fails to parse ends
 * the whole reading with an error.
 */
#include "lib/tracing/config.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "lib/gocompat/gocompat.h"

namespace ow::lib::tracing {
namespace {

// ASCII digits only, whatever the locale. Negative char values are fine here, which std::isdigit
// does not allow.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The result is a view into `s`, so it must not outlive the text behind it. For " a b " begin is 1
// and end is 3, giving the three characters "a b".
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

// strconv.ParseFloat(s, 64) for decimal forms, "inf", "infinity" and "nan".
Result<double> ParseFloat(std::string_view s) {
  std::string_view text = s;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars accepts a leading minus but not a plus.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  double value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  // A second sign is refused explicitly, since from_chars would take the rest of "+-1" as a
  // number. `ptr != end` catches trailing text such as "0.5x". Syntax is checked before range, so
  // "1e999x" is reported as invalid syntax and "1e999" as out of range.
  if (text.empty() || text[0] == '+' || text[0] == '-' || ec == std::errc::invalid_argument ||
      ptr != end) {
    return Fail(fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", gocompat::Quote(s)));
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail(
        fmt::format("strconv.ParseFloat: parsing {}: value out of range", gocompat::Quote(s)));
  }
  return negative ? -value : value;
}

Error CannotParse(std::string_view name, std::string_view value, const Error& cause) {
  return Wrap(fmt::format("cannot parse env var {}={}", name, value), cause);
}

// Go's JAEGER_TAGS form: "key=value,key2=${ENV_VAR:default}". A pair without "=" is refused
// (the Go client crashes on it).
Result<std::vector<Tag>> ParseTags(std::string_view text, const EnvLookup& lookup) {
  std::vector<Tag> tags;
  size_t start = 0;
  while (true) {
    // Each round handles the text up to the next comma. A trailing comma, as in "a=1,", leaves an
    // empty last pair, which is refused for having no "=".
    size_t comma = text.find(',', start);
    std::string_view pair =
        text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    // Splits at the first "=", so "k=a=b" gives the value "a=b".
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      return Fail(fmt::format("tag {} is not of the form key=value", gocompat::Quote(pair)));
    }
    std::string_view key = TrimSpace(pair.substr(0, eq));
    std::string value(TrimSpace(pair.substr(eq + 1)));
    // Traced for "${HOST:none}", 12 characters: `inner` is the 9 characters "HOST:none", `var` is
    // "HOST" and `fallback` is "none". Pairs are split at commas first, so a default cannot
    // contain one.
    if (value.size() >= 3 && value.starts_with("${") && value.ends_with("}")) {
      std::string_view inner = std::string_view(value).substr(2, value.size() - 3);
      size_t colon = inner.find(':');
      std::string_view var = inner.substr(0, colon);
      std::string_view fallback =
          colon == std::string_view::npos ? std::string_view() : inner.substr(colon + 1);
      std::string resolved = lookup(var).value_or("");
      // A variable that is set but empty also falls back. With no default either, the tag is kept
      // with an empty value.
      if (resolved.empty() && !fallback.empty()) resolved = fallback;
      value = std::move(resolved);
    }
    tags.push_back(Tag{std::string(key), TagValue(std::move(value))});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return tags;
}

// The checks of url.ParseRequestURI: an absolute URL or an absolute path.
Result<> CheckRequestURI(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("parse {}: {}", gocompat::Quote(s), why));
  };
  for (char c : s) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("net/url: invalid control character in URL");
    }
  }
  if (s.starts_with("/")) return {};
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      return {};
    }
    break;
  }
  return fail("invalid URI for request");
}

// Gives back `current` when there is nothing to read, so callers can assign the result to the
// field they passed in. ReadDuration and ReadInt follow the same pattern.
Result<bool> ReadBool(const EnvLookup& lookup, std::string_view name, bool current) {
  auto value = lookup(name);
  if (!value || value->empty()) return current;
  auto parsed = gocompat::ParseBool(*value);
  if (!parsed) return Fail(CannotParse(name, *value, parsed.error()));
  return *parsed;
}

Result<std::chrono::nanoseconds> ReadDuration(const EnvLookup& lookup, std::string_view name,
                                              std::chrono::nanoseconds current) {
  auto value = lookup(name);
  if (!value || value->empty()) return current;
  auto parsed = ParseGoDuration(*value);
  if (!parsed) return Fail(CannotParse(name, *value, parsed.error()));
  return *parsed;
}

Result<int64_t> ReadInt(const EnvLookup& lookup, std::string_view name, int64_t current) {
  auto value = lookup(name);
  if (!value || value->empty()) return current;
  auto parsed = gocompat::ParseInt(*value);
  if (!parsed) return Fail(CannotParse(name, *value, parsed.error()));
  return *parsed;
}

std::optional<std::string> NonEmpty(const EnvLookup& lookup, std::string_view name) {
  auto value = lookup(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Saturates instead of wrapping: 3000000000 becomes 2147483647, where a bare cast would give a
// negative number.
int ClampInt(int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// Fields are written as they are read, so `sc` may be half updated on failure; ConfigFromEnv then
// drops the whole Config.
Result<> SamplerFromEnv(const EnvLookup& lookup, SamplerConfig& sc) {
  if (auto v = NonEmpty(lookup, "JAEGER_SAMPLER_TYPE")) sc.type = *v;
  if (auto v = NonEmpty(lookup, "JAEGER_SAMPLER_PARAM")) {
    auto parsed = ParseFloat(*v);
    if (!parsed) return Fail(CannotParse("JAEGER_SAMPLER_PARAM", *v, parsed.error()));
    sc.param = *parsed;
  }
  // The first variable that is set wins, from the most specific to the agent's host, which is
  // completed with the default port and path.
  if (auto v = NonEmpty(lookup, "JAEGER_SAMPLING_ENDPOINT")) {
    sc.sampling_server_url = *v;
  } else if (auto v = NonEmpty(lookup, "JAEGER_SAMPLER_MANAGER_HOST_PORT")) {
    sc.sampling_server_url = *v;
  } else if (auto v = NonEmpty(lookup, "JAEGER_AGENT_HOST")) {
    // The agent serves sampling strategies too.
    sc.sampling_server_url = fmt::format("http://{}:{}/sampling", *v, kDefaultSamplingServerPort);
  }
  auto max_operations = ReadInt(lookup, "JAEGER_SAMPLER_MAX_OPERATIONS", sc.max_operations);
  if (!max_operations) return Fail(max_operations.error());
  sc.max_operations = ClampInt(*max_operations);
  auto refresh = ReadDuration(lookup, "JAEGER_SAMPLER_REFRESH_INTERVAL", sc.refresh_interval);
  if (!refresh) return Fail(refresh.error());
  sc.refresh_interval = *refresh;
  return {};
}

// The common settings come first, then one of two routes: a collector URL, or the address of a UDP
// agent.
Result<> ReporterFromEnv(const EnvLookup& lookup, ReporterConfig& rc) {
  auto queue_size = ReadInt(lookup, "JAEGER_REPORTER_MAX_QUEUE_SIZE", rc.queue_size);
  if (!queue_size) return Fail(queue_size.error());
  rc.queue_size = ClampInt(*queue_size);
  auto flush = ReadDuration(lookup, "JAEGER_REPORTER_FLUSH_INTERVAL", rc.flush_interval);
  if (!flush) return Fail(flush.error());
  rc.flush_interval = *flush;
  auto log_spans = ReadBool(lookup, "JAEGER_REPORTER_LOG_SPANS", rc.log_spans);
  if (!log_spans) return Fail(log_spans.error());
  rc.log_spans = *log_spans;

  if (auto endpoint = NonEmpty(lookup, "JAEGER_ENDPOINT")) {
    if (auto ok = CheckRequestURI(*endpoint); !ok) {
      return Fail(CannotParse("JAEGER_ENDPOINT", *endpoint, ok.error()));
    }
    rc.collector_endpoint = *endpoint;
    std::string user = lookup("JAEGER_USER").value_or("");
    std::string password = lookup("JAEGER_PASSWORD").value_or("");
    // True when exactly one of the two is missing. Having neither is fine.
    if (user.empty() != password.empty()) {
      return Fail("you must set JAEGER_USER and JAEGER_PASSWORD env vars together");
    }
    rc.user = std::move(user);
    rc.password = std::move(password);
    // With a collector set, the agent and reconnect variables are not read at all, so a malformed
    // JAEGER_AGENT_PORT causes no error here.
    return {};
  }

  // Set once either agent variable is present. The other part then keeps its default: a host alone
  // gets port 6831, a port alone gets localhost.
  bool use_env = false;
  std::string host(kDefaultAgentHost);
  if (auto v = NonEmpty(lookup, "JAEGER_AGENT_HOST")) {
    host = *v;
    use_env = true;
  }
  int64_t port = kDefaultAgentPort;
  if (auto v = NonEmpty(lookup, "JAEGER_AGENT_PORT")) {
    auto parsed = gocompat::ParseInt(*v);
    if (!parsed) return Fail(CannotParse("JAEGER_AGENT_PORT", *v, parsed.error()));
    port = *parsed;
    use_env = true;
  }
  // An address already in `rc` survives only if neither variable is set.
  if (use_env || rc.local_agent_host_port.empty()) {
    // An IPv6 literal needs brackets to keep its colons apart from the port's.
    bool ipv6 = host.find(':') != std::string::npos && !host.starts_with("[");
    // Host "::1" becomes "[::1]:6831"; one already written as "[::1]" is not bracketed again.
    rc.local_agent_host_port =
        ipv6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  }
  auto disable = ReadBool(lookup, "JAEGER_REPORTER_ATTEMPT_RECONNECTING_DISABLED",
                          rc.disable_attempt_reconnecting);
  if (!disable) return Fail(disable.error());
  rc.disable_attempt_reconnecting = *disable;
  // The interval has no use with reconnecting off, so it is then neither read nor checked.
  if (!rc.disable_attempt_reconnecting) {
    auto interval = ReadDuration(lookup, "JAEGER_REPORTER_ATTEMPT_RECONNECT_INTERVAL",
                                 rc.attempt_reconnect_interval);
    if (!interval) return Fail(interval.error());
    rc.attempt_reconnect_interval = *interval;
  }
  return {};
}

}  // namespace

EnvLookup SystemEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Result<Config> ConfigFromEnv(const EnvLookup& lookup) {
  Config c;
  if (auto v = NonEmpty(lookup, "JAEGER_SERVICE_NAME")) c.service_name = *v;
  auto rpc_metrics = ReadBool(lookup, "JAEGER_RPC_METRICS", c.rpc_metrics);
  if (!rpc_metrics) return Fail(rpc_metrics.error());
  c.rpc_metrics = *rpc_metrics;
  auto disabled = ReadBool(lookup, "JAEGER_DISABLED", c.disabled);
  if (!disabled) return Fail(disabled.error());
  c.disabled = *disabled;
  if (auto v = NonEmpty(lookup, "JAEGER_TAGS")) {
    // Passes `lookup` on so that ${VAR} references resolve from the same source as the settings
    // themselves.
    auto tags = ParseTags(*v, lookup);
    if (!tags) return Fail(CannotParse("JAEGER_TAGS", *v, tags.error()));
    c.tags = std::move(*tags);
  }
  auto gen_128bit = ReadBool(lookup, "JAEGER_TRACEID_128BIT", c.gen_128bit);
  if (!gen_128bit) return Fail(gen_128bit.error());
  c.gen_128bit = *gen_128bit;
  if (auto ok = SamplerFromEnv(lookup, c.sampler); !ok) {
    return Fail(Wrap("cannot obtain sampler config from env", ok.error()));
  }
  if (auto ok = ReporterFromEnv(lookup, c.reporter); !ok) {
    return Fail(Wrap("cannot obtain reporter config from env", ok.error()));
  }
  return c;
}

// Adds up number and unit pairs as unsigned nanoseconds and applies the sign at the end. For
// "1.5h", v is 1, f is 5 and scale is 10; with a unit of 3600000000000 that makes 5400000000000
// ns.
Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail("time: invalid duration " + gocompat::Quote(orig)); };
  // 2^63 is one more than the largest int64_t but exactly the magnitude of the smallest, so it is
  // allowed during the sum and refused at the end for positive values.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that may stand without a unit. The sign is already gone, so "-0" passes
  // too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // The whole part.
    size_t n = 0;
    uint64_t v = 0;
    for (; n < s.size() && IsDigit(s[n]); ++n) {
      // Checked before multiplying, so that `v * 10` plus a digit cannot wrap around in 64 bits.
      if (v > (kLimit - 1) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[n] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = n > 0;
    s.remove_prefix(n);
    // The fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t m = 0;
      bool overflow = false;
      for (; m < s.size() && IsDigit(s[m]); ++m) {
        // Digits too fine to hold are dropped, not refused, but still counted in `m` so that they
        // are removed from the input.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[m] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = m > 0;
      s.remove_prefix(m);
    }
    // ".5s" and "5.s" are both valid; a dot with no digit on either side is not.
    if (!pre && !post) return invalid();
    // The unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    // The unit runs up to the next digit or dot, so "10" ends up here, while "1h 30m" yields the
    // unknown unit "h " with its space.
    if (u == 0) return Fail("time: missing unit in duration " + gocompat::Quote(orig));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\u00b5s" || unit_text == "\u03bcs") {
      // The micro sign and the Greek letter mu look alike but are different characters; both are
      // accepted.
      unit = 1000;
    } else if (unit_text == "ms") {
      unit = 1000'000;
    } else if (unit_text == "s") {
      unit = 1000'000'000;
    } else if (unit_text == "m") {
      unit = 60 * uint64_t{1000'000'000};
    } else if (unit_text == "h") {
      unit = 3600 * uint64_t{1000'000'000};
    } else {
      return Fail(fmt::format("time: unknown unit {} in duration {}", gocompat::Quote(unit_text),
                              gocompat::Quote(orig)));
    }
    // Dividing the limit avoids a multiplication that could wrap before it is compared.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (negative) {
    // Negated while unsigned, because 2^63 has no positive int64_t form; the cast then gives the
    // smallest int64_t.
    return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  }
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace ow::lib::tracing
