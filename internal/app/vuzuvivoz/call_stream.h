// What the stream calls share: a writer that sends each chunk as one message of a call,
// and the reading side of a call run on a thread of its own.
//
// A call that is done before its client ended its sending side stops its own reading side
// (StopRecv) and ends: the bidirectional streams are served on the callback API, where a
// read still outstanding does not hold the call's end up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <grpcpp/server_context.h>

#include "internal/pkg/iostream/iostream.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "pkg/api/v1/server.h"

namespace ow::vuzuvivoz {

// The transport of the call `ctx` belongs to; null outside a gRPC call.
inline grpc::ServerContextBase* RawCall(const ContextPtr& ctx) {
  const auto* call = ctx->Value(::ow::api::v1::kServerCallKey);
  return call == nullptr ? nullptr : call->Raw();
}

// The sending side of a call, shared with the writers that may outlive the call's own use
// of them: sends are serialised, and once closed every send fails.
template <class Stream>
class SendGate {
 public:
  explicit SendGate(Stream& stream) : stream_(&stream) {}
  template <class Message>
  Result<> Send(const Message& m) {
    std::lock_guard lock(mu_);
    if (stream_ == nullptr) return Fail("stream is closed");
    return stream_->Send(m);
  }
  // A send held up by a client that does not read is released by cancelling the call.
  void Close(const ContextPtr& ctx) {
    std::unique_lock lock(mu_, std::defer_lock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!lock.try_lock_for(std::chrono::milliseconds(50))) {
      if (std::chrono::steady_clock::now() > deadline) {
        if (auto* raw = RawCall(ctx)) raw->TryCancel();
      }
    }
    stream_ = nullptr;
  }

 private:
  std::timed_mutex mu_;
  Stream* stream_;
};

// Sends each chunk as one message built by `make`.
template <class Stream, class Message>
class MessageWriter final : public iostream::Writer {
 public:
  using Make = Message (*)(std::string_view);
  MessageWriter(std::shared_ptr<SendGate<Stream>> gate, Make make)
      : gate_(std::move(gate)), make_(make) {}
  Result<> Write(std::string_view data) override { return gate_->Send(make_(data)); }

 private:
  std::shared_ptr<SendGate<Stream>> gate_;
  Make make_;
};

// Runs `loop` (the call's receiving side) on a thread. Stop, and the destructor, end the
// receiving side with `stop` (the stream's StopRecv: a receive that waits returns at once)
// and wait for the thread.
class CallReader {
 public:
  CallReader(std::function<void()> stop, std::function<void()> loop) : stop_(std::move(stop)) {
    thread_ = std::thread(std::move(loop));
  }
  ~CallReader() { Stop(); }
  CallReader(const CallReader&) = delete;
  CallReader& operator=(const CallReader&) = delete;

  void Stop() {
    if (!thread_.joinable()) return;
    stop_();
    thread_.join();
  }

 private:
  std::function<void()> stop_;
  std::thread thread_;
};

// A queue in front of a client's sends, drained by a thread of its own. A client that keeps
// up is never dropped: a full queue holds the relay until the client takes more. One that
// takes nothing for kStallLimit is dropped and its call ended, so the relay and the other
// clients go on.
class ClientQueue final : public iostream::Writer {
 public:
  ClientQueue(std::unique_ptr<iostream::Writer> sink, std::function<void()> on_fail,
              bool coalesce = false)
      : sink_(std::move(sink)), on_fail_(std::move(on_fail)), coalesce_(coalesce) {
    thread_ = std::thread([this] { Drain(); });
  }
  // Sends what is queued, then ends.
  ~ClientQueue() override {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Result<> Write(std::string_view data) override { return WriteOwned(std::string(data)); }
  Result<> WriteOwned(std::string&& data) override {
    std::unique_lock lock(mu_);
    while (!failed_ && queued_ > 0 && queued_ + data.size() > kQueueLimit) {
      const uint64_t seen = progress_;
      if (!cv_.wait_for(lock, kStallLimit, [&] { return failed_ || progress_ != seen; })) {
        Drop(lock);
        return Fail("client stopped reading");
      }
    }
    if (failed_) return Fail("client is gone");
    queued_ += data.size();
    queue_.push_back(std::move(data));
    cv_.notify_all();
    return {};
  }

 private:
  static constexpr auto kStallLimit = std::chrono::seconds(1);
  // What may wait for one client.
  static constexpr size_t kQueueLimit = 4 << 20;
  // With coalescing, queued chunks leave together in sends of up to this size.
  static constexpr size_t kCoalesceLimit = 1 << 20;

  void Drop(std::unique_lock<std::mutex>& lock) {
    const bool first = !failed_;
    failed_ = true;
    queue_.clear();
    queued_ = 0;
    cv_.notify_all();
    if (first) {
      lock.unlock();
      on_fail_();
      lock.lock();
    }
  }
  void Drain() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return failed_ || closing_ || !queue_.empty(); });
      if (failed_ || queue_.empty()) return;
      std::string chunk = std::move(queue_.front());
      queue_.pop_front();
      // Small chunks are joined; a large one already makes a good message and leaves as it is.
      if (coalesce_ && chunk.size() < kCoalesceLimit / 4) {
        size_t total = chunk.size();
        for (const auto& next : queue_) {
          if (total + next.size() > kCoalesceLimit) break;
          total += next.size();
        }
        chunk.reserve(total);
        while (!queue_.empty() && chunk.size() + queue_.front().size() <= total) {
          chunk += queue_.front();
          queue_.pop_front();
        }
      }
      const size_t size = chunk.size();
      lock.unlock();
      const bool sent = sink_->WriteOwned(std::move(chunk)).has_value();
      lock.lock();
      queued_ -= std::min(queued_, size);
      ++progress_;
      cv_.notify_all();
      if (!sent) {
        Drop(lock);
        return;
      }
    }
  }

  std::unique_ptr<iostream::Writer> sink_;
  std::function<void()> on_fail_;
  const bool coalesce_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t queued_ = 0;
  uint64_t progress_ = 0;
  bool failed_ = false;
  bool closing_ = false;
  std::thread thread_;
};

// Cancels the call when it is not destroyed within `limit`: bounds the last sends of a
// call to a client that may have stopped reading.
class CallWatchdog {
 public:
  CallWatchdog(const ContextPtr& ctx, std::chrono::milliseconds limit) {
    thread_ = std::thread([this, ctx, limit] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
        if (auto* raw = RawCall(ctx)) raw->TryCancel();
      }
    });
  }
  ~CallWatchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Whether a receive failure is the normal end of the client's side: its half-close or a
// cancelled call.
inline bool IsClientEnd(const Error& e) {
  return ::ow::api::v1::IsEOF(e) || e.FindCode().value_or(-1) == 1;
}

}  // namespace ow::vuzuvivoz
