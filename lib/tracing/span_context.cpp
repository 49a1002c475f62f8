/*
 * Converts trace contexts to and from the text carried in a request header: trace id, span id,
 * parent id and flags in hexadecimal, joined by colons. Inject formats a context and passes it to
 * the setter. Extract undoes URL escaping, splits the text and parses the four fields in order;
 * the first that fails ends the work with its error.
 */
#include "lib/tracing/span_context.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "lib/gocompat/gocompat.h"

namespace ow::lib::tracing {
namespace {

// strconv.ParseUint(s, 16, bits) with its error texts.
Result<uint64_t> ParseHex(std::string_view s, int bits) { return gocompat::ParseUint(s, 16, bits); }

Result<uint64_t> SpanIDFromString(std::string_view s) {
  if (s.size() > 16) {
    return Fail(fmt::format("SpanID cannot be longer than 16 hex characters: {}", s));
  }
  return ParseHex(s, 64);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// url.QueryUnescape; the text unchanged when it is not validly escaped.
std::string Unescape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // An escape needs two more characters. "%3A" decodes to 3 * 16 + 10 = 58, a colon; a text
      // ending in "%3" is returned unchanged as a whole.
      if (i + 2 >= s.size()) return s;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return s;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string TraceID::String() const {
  // A zero high half is left out, so a 64-bit id keeps its 16-digit form, which FromString reads
  // back with high as 0.
  if (high == 0) return fmt::format("{:016x}", low);
  return fmt::format("{:016x}{:016x}", high, low);
}

Result<TraceID> TraceID::FromString(std::string_view s) {
  TraceID id;
  if (s.size() > 32) {
    return Fail(fmt::format("TraceID cannot be longer than 32 hex characters: {}", s));
  }
  if (s.size() > 16) {
    // The last 16 digits are the low half and the rest the high half: of 20 digits, 4 go to high.
    size_t high_len = s.size() - 16;
    auto high = ParseHex(s.substr(0, high_len), 64);
    if (!high) return Fail(high.error());
    auto low = ParseHex(s.substr(high_len), 64);
    if (!low) return Fail(low.error());
    id.high = *high;
    id.low = *low;
    return id;
  }
  auto low = ParseHex(s, 64);
  if (!low) return Fail(low.error());
  id.low = *low;
  return id;
}

std::string SpanContext::String() const {
  return fmt::format("{}:{:016x}:{:016x}:{:x}", trace_id.String(), span_id, parent_id, flags);
}

Result<SpanContext> SpanContext::FromString(std::string_view s) {
  if (s.empty()) return Fail("Cannot convert empty string to tracer state");
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t colon = s.find(':', start);
    // Empty fields are kept as parts, so the count is always one more than the number of colons.
    parts.push_back(s.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 4) return Fail("String does not match tracer state format");
  SpanContext context;
  auto trace_id = TraceID::FromString(parts[0]);
  if (!trace_id) return Fail(trace_id.error());
  auto span_id = SpanIDFromString(parts[1]);
  if (!span_id) return Fail(span_id.error());
  auto parent_id = SpanIDFromString(parts[2]);
  if (!parent_id) return Fail(parent_id.error());
  // The flags are written in hexadecimal, so they are read that way (for the values in use,
  // 0 to 3, decimal readers agree).
  auto flags = ParseHex(parts[3], 8);
  if (!flags) return Fail(flags.error());
  context.trace_id = *trace_id;
  context.span_id = *span_id;
  context.parent_id = *parent_id;
  // Loses nothing, since ParseHex was limited to 8 bits.
  context.flags = static_cast<uint8_t>(*flags);
  return context;
}

Result<std::optional<SpanContext>> Extract(const HeaderLookup& lookup) {
  std::optional<std::string> value = lookup(kTraceContextHeader);
  // No header and an invalid trace id both give an empty optional, which callers can tell from the
  // error for malformed text.
  if (!value) return std::optional<SpanContext>();
  auto context = SpanContext::FromString(Unescape(*value));
  if (!context) return Fail(context.error());
  if (!context->trace_id.IsValid()) return std::optional<SpanContext>();
  return std::optional<SpanContext>(*context);
}

void Inject(const SpanContext& context, const HeaderSetter& setter) {
  // An invalid context sets no header at all.
  if (!context.IsValid()) return;
  // The colon-separated form is safe in headers as it is; it is not escaped.
  setter(kTraceContextHeader, context.String());
}

}  // namespace ow::lib::tracing
