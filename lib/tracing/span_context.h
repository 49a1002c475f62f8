// The identity of a span as it travels between processes: trace id, span id, parent span id
// and sampling flags, with the Jaeger text form
//   {trace-id}:{span-id}:{parent-span-id}:{flags}
// (ids as 16 hexadecimal digits, a 128-bit trace id as 32, flags in hexadecimal) that is both
// the value of the "uber-trace-id" request header and the text callers quote to find a trace.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ow::lib::tracing {

// The request header (gRPC metadata key) that carries the span context.
inline constexpr std::string_view kTraceContextHeader = "uber-trace-id";

inline constexpr uint8_t kFlagSampled = 0x01;
inline constexpr uint8_t kFlagDebug = 0x02;

struct TraceID {
  uint64_t high = 0;  // zero for 64-bit trace ids
  uint64_t low = 0;

  bool IsValid() const { return high != 0 || low != 0; }
  // 16 hexadecimal digits, or 32 when `high` is set.
  std::string String() const;
  static Result<TraceID> FromString(std::string_view s);
  bool operator==(const TraceID&) const = default;
};

struct SpanContext {
  TraceID trace_id;
  uint64_t span_id = 0;
  uint64_t parent_id = 0;  // zero for a root span
  uint8_t flags = 0;

  // A context that identifies a span (a default-constructed one does not).
  bool IsValid() const { return trace_id.IsValid() && span_id != 0; }
  bool IsSampled() const { return (flags & kFlagSampled) != 0; }
  bool IsDebug() const { return (flags & kFlagDebug) != 0; }

  // The text form above.
  std::string String() const;
  // Parses the text form. Fails on an empty text, a text without exactly four parts, ids
  // longer than 16 (trace id: 32) digits or that are not hexadecimal, and flags beyond 8 bits.
  static Result<SpanContext> FromString(std::string_view s);

  bool operator==(const SpanContext&) const = default;
};

// Reads one request header by its lower-case name; nullopt when absent.
using HeaderLookup = std::function<std::optional<std::string>(std::string_view name)>;
// Adds one request header.
using HeaderSetter = std::function<void(std::string_view name, std::string_view value)>;

// The span context carried in kTraceContextHeader: nullopt when the header is absent or names
// no trace (a zero trace id); an error when the header is malformed (callers start a new trace
// then). The value is percent-decoded first, as HTTP header carriers may escape it.
Result<std::optional<SpanContext>> Extract(const HeaderLookup& lookup);

// Writes the context's text form to kTraceContextHeader (nothing for an invalid context).
void Inject(const SpanContext& context, const HeaderSetter& setter);

}  // namespace ow::lib::tracing
