// Span contexts from request headers and from the texts users quote to find a trace.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "lib/tracing/span_context.h"

namespace tr = ow::lib::tracing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto ctx = tr::SpanContext::FromString(text)) {
    // The text form reads back as the same context.
    auto back = tr::SpanContext::FromString(ctx->String());
    if (!back || !(*back == *ctx)) std::abort();
  }
  if (auto id = tr::TraceID::FromString(text)) {
    auto back = tr::TraceID::FromString(id->String());
    if (!back || !(*back == *id)) std::abort();
  }
  (void)tr::Extract([&](std::string_view name) -> std::optional<std::string> {
    if (name == tr::kTraceContextHeader) return text;
    return std::nullopt;
  });
  return 0;
}
