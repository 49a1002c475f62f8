// Span: one timed operation of a trace with its tags and log records. A Span is a handle:
// copies refer to the same span, every operation is thread-safe, and a default-constructed
// Span (or one from a disabled tracer) records nothing and has an invalid context.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/tracing/span_context.h"
#include "lib/tracing/tag.h"

namespace ow::lib::tracing {

// What a finished span reports.
struct SpanData {
  SpanContext context;
  std::string operation_name;
  std::chrono::system_clock::time_point start_time;
  std::chrono::nanoseconds duration{0};
  std::vector<Tag> tags;
  std::vector<LogRecord> logs;
};

// Where finished, sampled spans go (the tracer's reporter).
class SpanSink {
 public:
  virtual ~SpanSink() = default;
  // Must not block on I/O.
  virtual void Report(SpanData span) = 0;
};

class Span {
 public:
  Span() = default;
  // Starts a span now. Used by Tracer::StartSpan.
  Span(std::shared_ptr<SpanSink> sink, SpanContext context, std::string operation_name,
       std::vector<Tag> tags);

  // Invalid for a no-op span.
  const SpanContext& Context() const;

  // Later tags with the same key are kept as well (trace viewers show the last).
  void SetTag(std::string key, TagValue value) const;
  // One log record, stamped now.
  void LogFields(std::vector<Tag> fields) const;
  void SetOperationName(std::string name) const;
  // Ends the span and hands it to the reporter when it is sampled. Only the first call counts;
  // changes after it are ignored.
  void Finish() const;

  // A copy of what the span holds so far (after Finish: what it reported).
  SpanData Snapshot() const;
  bool Finished() const;

  // False for a no-op span.
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ow::lib::tracing
