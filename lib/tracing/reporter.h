// The reporter: finished spans go into a bounded queue and one background thread hands them
// to the sender, flushing at least every flush interval. Report never waits for the network;
// when the queue is full the span is dropped and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/base/error.h"
#include "lib/tracing/sender.h"
#include "lib/tracing/span.h"

namespace ow::lib::tracing {

struct ReporterStats {
  int64_t full_queue_dropped = 0;  // dropped because the queue was full
  int64_t closed_dropped = 0;      // reported after Close
  int64_t too_large_dropped = 0;   // too large for one datagram
  int64_t failed_to_emit = 0;      // lost to a send failure
  int64_t sent = 0;                // delivered to the network
  std::optional<Error> last_error;
};

class Reporter : public SpanSink {
 public:
  inline static constexpr int kDefaultQueueSize = 100;
  inline static constexpr std::chrono::seconds kDefaultFlushInterval{1};

  // queue_size and flush_interval of 0 or less take the defaults.
  Reporter(std::unique_ptr<Sender> sender, int queue_size, std::chrono::nanoseconds flush_interval);
  ~Reporter() override;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void Report(SpanData span) override;
  // Sends every span queued before the call, flushes, closes the sender and stops the thread.
  // Idempotent; later reports are dropped.
  void Close();

  ReporterStats Stats() const;

 private:
  void Run();
  ClientStats CurrentClientStats() const;
  void Count(const SendResult& r);

  std::unique_ptr<Sender> sender_;  // used by the worker thread only
  const size_t queue_size_;
  const std::chrono::nanoseconds flush_interval_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<SpanData> queue_;       // guarded by mu_
  bool closing_ = false;             // guarded by mu_
  std::optional<Error> last_error_;  // guarded by mu_

  std::atomic<int64_t> full_queue_dropped_{0};
  std::atomic<int64_t> closed_dropped_{0};
  std::atomic<int64_t> too_large_dropped_{0};
  std::atomic<int64_t> failed_to_emit_{0};
  std::atomic<int64_t> sent_{0};

  std::once_flag close_once_;
  std::jthread worker_;  // stopped through closing_, joined by Close
};

}  // namespace ow::lib::tracing
