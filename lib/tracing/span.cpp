/*
 * Keeps the data of a span in one shared State, records changes to it and hands a copy to the sink
 * at Finish. Each change tests the finished flag and writes under one hold of the lock, so nothing
 * is added once Finish has set the flag.
 */
#include "lib/tracing/span.h"

#include <mutex>

namespace ow::lib::tracing {

struct Span::State {
  std::shared_ptr<SpanSink> sink;
  std::chrono::steady_clock::time_point steady_start;
  mutable std::mutex mu;
  SpanData data;  // guarded by mu; data.context never changes
  bool finished = false;
};

Span::Span(std::shared_ptr<SpanSink> sink, SpanContext context, std::string operation_name,
           std::vector<Tag> tags)
    : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->steady_start = std::chrono::steady_clock::now();
  state_->data.context = context;
  state_->data.operation_name = std::move(operation_name);
  state_->data.start_time = std::chrono::system_clock::now();
  state_->data.tags = std::move(tags);
}

// Returned by reference without the lock, as the context is fixed at construction; the reference
// lasts only as long as some handle keeps the state.
const SpanContext& Span::Context() const {
  static const SpanContext kEmpty;
  return state_ ? state_->data.context : kEmpty;
}

void Span::SetTag(std::string key, TagValue value) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->finished) return;
  state_->data.tags.push_back(Tag{std::move(key), std::move(value)});
}

void Span::LogFields(std::vector<Tag> fields) const {
  if (!state_) return;
  // Stamped before locking, so waiting for the lock does not shift the time.
  LogRecord record{std::chrono::system_clock::now(), std::move(fields)};
  std::lock_guard lock(state_->mu);
  if (state_->finished) return;
  state_->data.logs.push_back(std::move(record));
}

void Span::SetOperationName(std::string name) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->finished) return;
  state_->data.operation_name = std::move(name);
}

void Span::Finish() const {
  if (!state_) return;
  SpanData data;
  {
    std::lock_guard lock(state_->mu);
    if (state_->finished) return;
    state_->finished = true;
    // Measured on the steady clock, so a change of the system time cannot distort it.
    state_->data.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - state_->steady_start);
    // An unsampled span is finished by now as well; only the report is left out.
    if (!state_->data.context.IsSampled() || !state_->sink) return;
    data = state_->data;
  }
  // Outside the lock: the reporter takes its own.
  state_->sink->Report(std::move(data));
}

SpanData Span::Snapshot() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return state_->data;
}

bool Span::Finished() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->finished;
}

}  // namespace ow::lib::tracing
