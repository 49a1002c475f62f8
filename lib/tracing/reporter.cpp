/*
 * Moves finished spans from the reporting threads to a sender on one worker thread. Report adds to
 * a queue under mu_, Run takes the whole queue at once and passes the spans on without the lock,
 * and Count records each outcome. Close sets closing_ and waits until the worker has drained the
 * queue, flushed and closed the sender.
 */
#include "lib/tracing/reporter.h"

namespace ow::lib::tracing {

Reporter::Reporter(std::unique_ptr<Sender> sender, int queue_size,
                   std::chrono::nanoseconds flush_interval)
    : sender_(std::move(sender)),
      queue_size_(queue_size > 0 ? static_cast<size_t>(queue_size) : kDefaultQueueSize),
      flush_interval_(flush_interval > std::chrono::nanoseconds(0)
                          ? flush_interval
                          : std::chrono::nanoseconds(kDefaultFlushInterval)) {
  // Started in the body, once all members are initialized, because Run uses them at once.
  worker_ = std::jthread([this] { Run(); });
}

Reporter::~Reporter() { Close(); }

void Reporter::Report(SpanData span) {
  std::lock_guard lock(mu_);
  // Tested before the queue size, so a late span counts as closed even if the queue was full.
  if (closing_) {
    closed_dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The limit covers waiting spans only; those the worker has already taken do not count.
  if (queue_.size() >= queue_size_) {
    full_queue_dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  queue_.push_back(std::move(span));
  wake_.notify_one();
}

void Reporter::Close() {
  // A second caller waits here until the first has joined the worker. The worker itself must not
  // call Close, as it would wait for its own end.
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
  });
}

ClientStats Reporter::CurrentClientStats() const {
  ClientStats stats;
  stats.full_queue_dropped_spans = full_queue_dropped_.load(std::memory_order_relaxed);
  stats.too_large_dropped_spans = too_large_dropped_.load(std::memory_order_relaxed);
  stats.failed_to_emit_spans = failed_to_emit_.load(std::memory_order_relaxed);
  return stats;
}

void Reporter::Count(const SendResult& r) {
  if (r.sent > 0) sent_.fetch_add(r.sent, std::memory_order_relaxed);
  if (r.failed > 0) failed_to_emit_.fetch_add(r.failed, std::memory_order_relaxed);
  if (r.too_large > 0) too_large_dropped_.fetch_add(r.too_large, std::memory_order_relaxed);
  // Takes mu_, so Run must call Count with the lock released or it would deadlock.
  if (r.error) {
    std::lock_guard lock(mu_);
    last_error_ = r.error;
  }
}

void Reporter::Run() {
  using Clock = std::chrono::steady_clock;
  auto next_flush = Clock::now() + flush_interval_;
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait_until(lock, next_flush, [&] { return !queue_.empty() || closing_; });
    std::deque<SpanData> batch;
    batch.swap(queue_);
    // Read under the same lock as the swap. Once closing_ is set Report adds nothing more, so a
    // true value means this batch is the last.
    bool closing = closing_;
    lock.unlock();
    // The counters are read again for each span, so drops during a slow Append reach the next one.
    for (SpanData& span : batch) Count(sender_->Append(std::move(span), CurrentClientStats()));
    if (closing) {
      // Everything queued before Close was taken above.
      Count(sender_->Flush(CurrentClientStats()));
      sender_->Close();
      return;
    }
    // Checked after each round, so steady traffic cannot put off the flush. The next deadline
    // counts from the end of this flush: with a 1 s interval, a flush ending at 1.4 s is followed
    // by one due at 2.4 s.
    if (Clock::now() >= next_flush) {
      Count(sender_->Flush(CurrentClientStats()));
      next_flush = Clock::now() + flush_interval_;
    }
    lock.lock();
  }
}

// Counters are read one by one while the worker may be running, so together they are no exact
// snapshot until Close has returned.
ReporterStats Reporter::Stats() const {
  ReporterStats stats;
  stats.full_queue_dropped = full_queue_dropped_.load(std::memory_order_relaxed);
  stats.closed_dropped = closed_dropped_.load(std::memory_order_relaxed);
  stats.too_large_dropped = too_large_dropped_.load(std::memory_order_relaxed);
  stats.failed_to_emit = failed_to_emit_.load(std::memory_order_relaxed);
  stats.sent = sent_.load(std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  stats.last_error = last_error_;
  return stats;
}

}  // namespace ow::lib::tracing
