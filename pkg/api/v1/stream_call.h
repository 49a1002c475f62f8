// Stream calls served as grpc++ callback reactors, as its route_guide_callback example serves
// them: the call's state lives in the reactor, the next read starts when the last one is done,
// the next write when the last write is done, Finish runs once and OnDone frees the call. No
// thread belongs to a call: a handler is told of its client's messages, of its writes done and of
// its own event sources (a process's exit, a descriptor made readable), and never waits.
//
// The server steps run in halves: the part before the handler when the reactor is made, the
// part after it when the call ends. Every message passes through the steps' stream wrappers.
//
// What a call sends waits in one queue, bounded in bytes and drained by the write completions:
// a client that falls further behind than the bound is cut off (RESOURCE_EXHAUSTED, with how far
// behind it was), so that nothing the call serves ever waits for the client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_callback.h>

#include "lib/base/event_loop.h"
#include "pkg/api/v1/server.h"

namespace ow::api::v1 {

// The agent-wide bound of open stream calls; past it a call is refused at once.
class StreamLimit {
 public:
  explicit StreamLimit(size_t max) : max_(max) {}
  bool TryTake() {
    size_t n = open_.load(std::memory_order_relaxed);
    do {
      if (n >= max_) return false;
    } while (!open_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return true;
  }
  void Give() { open_.fetch_sub(1, std::memory_order_relaxed); }
  size_t Open() const { return open_.load(std::memory_order_relaxed); }
  size_t Max() const { return max_; }

 private:
  const size_t max_;
  std::atomic<size_t> open_{0};
};

// What a handler's event sources hold: the call while it is open. Every step of a handler runs
// under its lock, so a handler needs no lock of its own; once the call is over, Run does
// nothing, so an event that comes late never reaches a handler that is gone.
class CallLink {
 public:
  template <class F>
  bool Run(F&& f) {
    std::lock_guard lock(mu_);
    if (!open_) return false;
    f();
    return true;
  }
  // The reactor's own side.
  std::recursive_mutex& Mutex() { return mu_; }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }

 private:
  std::recursive_mutex mu_;
  bool open_ = true;
};

// A call as its handler sees it. Every operation is called under the call's lock (from a
// handler's callback, or inside CallLink::Run).
template <class Reply>
class StreamCall {
 public:
  virtual ~StreamCall() = default;
  virtual ContextPtr Context() const = 0;
  // Queues a message for the client; false once the call is ending, or when the client has
  // fallen further behind than the bound: then the call ends RESOURCE_EXHAUSTED.
  virtual bool Send(Reply&& message) = 0;
  // Bytes queued and not yet written to the transport.
  virtual size_t Queued() const = 0;
  // Whether `more` bytes may wait for the client beside what is queued (see
  // kDefaultSendQueueBytes).
  virtual bool Admits(size_t more) const = 0;
  // Ends the call (once; later calls do nothing). A success first sends what is queued.
  virtual void Finish(Result<void> result) = 0;
  virtual bool Finishing() const = 0;
  // A handler that cannot take more of the client's messages yet stops reading for a while.
  virtual void PauseReads() = 0;
  virtual void ResumeReads() = 0;
  virtual std::shared_ptr<CallLink> Link() const = 0;
};

template <class Req, class Reply>
class CallHandler {
 public:
  virtual ~CallHandler() = default;
  // Whether the call is served at all, once the steps let it through: a failure ends it at
  // once, before any message of the client is read.
  virtual Result<void> Admit() { return {}; }
  // The client's first message (of a server stream: its request), checked by the steps.
  virtual void OnStart(StreamCall<Reply>& call, Req& first) = 0;
  // Each later message.
  virtual void OnMessage(Req&) {}
  // The client's side ended: an EOF error (IsEOF) for its half-close, code Canceled when the
  // call was cancelled. The call goes on until the handler finishes it.
  virtual void OnClientEnd(const Error&) {}
  // A write was done; Queued() tells what is left.
  virtual void OnSent() {}
  // The message just written, which the transport is done with: a handler may take its
  // buffers back for the next ones (memory in use again costs no page faults).
  virtual void Reuse(Reply& /*sent*/) {}
  // The call is over: release what it holds. Runs without the call's lock, once no event
  // source can reach the handler any more.
  virtual void OnEnd() {}
};

// The bound of what waits for one client, by default. A client that takes nothing for
// kStallLimit with more than this waiting is cut off; one that still takes data may fall
// behind up to kHardBoundFactor times as far (a burst faster than its connection), no more.
inline constexpr size_t kDefaultSendQueueBytes = 8 << 20;
inline constexpr auto kStallLimit = std::chrono::seconds(1);
inline constexpr size_t kHardBoundFactor = 8;
// How long a call that ends waits for its client to take what is queued, and after Finish for
// the transport to be done, before it is cancelled.
inline constexpr auto kCallEndGrace = std::chrono::seconds(5);
// How long an ended call's status may wait behind its last write (a client cut off that
// still reads then learns why) before the call is cancelled.
inline constexpr auto kStatusGrace = std::chrono::seconds(30);

namespace internal {

Error CanceledError();
Error CutOffError(size_t queued, size_t adding, size_t limit);
Error TooManyStreams(size_t limit);

// The messages waiting for the client, in order, with their sizes: a ring that takes no memory
// before its first message, so that an open call that sends nothing holds no block for it.
template <class Reply>
class SendQueue {
 public:
  struct Entry {
    Reply message;
    size_t size = 0;
  };
  bool Empty() const { return count_ == 0; }
  Entry& Front() { return slots_[head_]; }
  void Push(Reply&& message, size_t size) {
    if (count_ == slots_.size()) Grow();
    Entry& e = slots_[(head_ + count_) % slots_.size()];
    e.message = std::move(message);
    e.size = size;
    ++count_;
  }
  // The front is taken (moved from) or dropped; what it held is freed.
  void Pop() {
    slots_[head_].message = Reply();
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  void Clear() {
    while (!Empty()) Pop();
  }

 private:
  void Grow() {
    std::vector<Entry> bigger(std::max<size_t>(4, slots_.size() * 2));
    for (size_t i = 0; i < count_; ++i) {
      bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    }
    slots_ = std::move(bigger);
    head_ = 0;
  }
  std::vector<Entry> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

// The core of both reactor kinds: `Base` is grpc's reactor type.
template <class Base, class Req, class Reply, bool kBidi>
class CallReactor : public Base, public StreamCall<Reply> {
 public:
  using Handler = CallHandler<Req, Reply>;

  CallReactor(grpc::CallbackServerContext* context, const CallRunner& runner,
              const MethodInfo& method, std::unique_ptr<Handler> handler, StreamLimit* limit,
              size_t queue_limit, const Req* request)
      : context_(context),
        server_call_(context),
        info_{&method, runner.AuthOverride()},
        transport_(*this, NewCallContext(server_call_)),
        handler_(std::move(handler)),
        limit_(limit),
        queue_limit_(queue_limit) {
    std::lock_guard lock(link_->Mutex());
    if (limit_ != nullptr && !limit_->TryTake()) {
      limit_ = nullptr;
      finish_requested_ = true;
      finished_ = true;
      Base::Finish(ToStatus(TooManyStreams(limit->Max())));
      return;
    }
    steps_.emplace(runner.StreamSteps(), transport_, info_);
    if (steps_->Refused()) {
      FinishLocked(Fail(*steps_->Refused()), false);
      return;
    }
    if (auto admitted = handler_->Admit(); !admitted) {
      FinishLocked(Fail(std::move(admitted.error())), false);
      return;
    }
    if constexpr (kBidi) {
      (void)request;
      StartReadLocked();
    } else {
      read_ = *request;
      have_read_ = true;
      Deliver();
    }
  }

  // ---- grpc's side ----
  void OnReadDone(bool ok) {
    std::lock_guard lock(link_->Mutex());
    reading_ = false;
    if (finish_requested_) return;
    if (ok) {
      have_read_ = true;
      Deliver();
      // (The handler may have resumed reading already.)
      if (!finish_requested_ && !paused_ && !reading_) StartReadLocked();
      return;
    }
    const Error end =
        context_->IsCancelled() ? CanceledError() : Error(std::string(kEOF)).WithKind(kEOF);
    if (!started_) {
      FinishLocked(Fail(end), false);
      return;
    }
    Guarded([&] { handler_->OnClientEnd(end); });
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(link_->Mutex());
    writing_ = false;
    if (ok) last_progress_ = std::chrono::steady_clock::now();
    queued_ -= std::min(queued_, writing_size_);
    writing_size_ = 0;
    if (!finish_requested_) Guarded([&] { handler_->Reuse(current_); });
    current_ = Reply();
    if (!ok) {
      DropQueue();
      if (!finish_requested_) {
        FinishLocked(Fail(Error("transport is closing").WithCode(grpc::UNAVAILABLE)), false);
      } else if (!finished_) {
        DoFinish();
      }
      return;
    }
    if (!queue_.Empty()) StartWriteLocked();
    if (!finish_requested_) {
      Guarded([&] { handler_->OnSent(); });
    } else if (!finished_ && queue_.Empty() && !writing_) {
      DoFinish();
    }
  }

  void OnCancel() override {
    std::lock_guard lock(link_->Mutex());
    if (finish_requested_) {
      if (!finished_) {
        DropQueue();
        DoFinish();
      }
      return;
    }
    FinishLocked(Fail(CanceledError()), false);
  }

  void OnDone() override {
    link_->Close();
    EventLoop* loop = EventLoop::Shared();
    if (loop != nullptr && timer_ != 0) loop->Cancel(timer_);
    if (loop != nullptr && stall_timer_ != 0) loop->Cancel(stall_timer_);
    if (handler_) handler_->OnEnd();
    handler_.reset();
    if (limit_ != nullptr) limit_->Give();
    delete this;
  }

  // ---- the handler's side ----
  ContextPtr Context() const override { return transport_.Context(); }
  bool Send(Reply&& message) override {
    if (finish_requested_) return false;
    moving_ = &message;
    auto sent = steps_->Stream().SendMsg(message);
    moving_ = nullptr;
    return sent.has_value();
  }
  size_t Queued() const override { return queued_; }
  bool Admits(size_t more) const override {
    if (queued_ + more <= queue_limit_) return true;
    if (queued_ + more > queue_limit_ * kHardBoundFactor) return false;
    return std::chrono::steady_clock::now() - last_progress_ < kStallLimit;
  }
  void Finish(Result<void> result) override {
    const bool drain = result.has_value();
    FinishLocked(std::move(result), drain);
  }
  bool Finishing() const override { return finish_requested_; }
  void PauseReads() override { paused_ = true; }
  void ResumeReads() override {
    paused_ = false;
    if constexpr (kBidi) {
      if (started_ && !finish_requested_ && !reading_) StartReadLocked();
    }
  }
  std::shared_ptr<CallLink> Link() const override { return link_; }

 private:
  // The stream the steps wrap: sends go to the queue, a receive takes the message just read.
  class Transport final : public ServerStream {
   public:
    Transport(CallReactor& r, ContextPtr ctx) : r_(r), ctx_(std::move(ctx)) {}
    ContextPtr Context() const override { return ctx_; }
    void SetContext(ContextPtr ctx) override { ctx_ = std::move(ctx); }
    Result<void> SendMsg(const pb::Message& m) override { return r_.Enqueue(m); }
    Result<void> RecvMsg(pb::Message* m) override {
      if (!r_.have_read_) return Fail(Error(std::string(kEOF)).WithKind(kEOF));
      r_.have_read_ = false;
      auto* typed = dynamic_cast<Req*>(m);
      if (typed == nullptr) return Fail(Error("message of the wrong type").WithCode(13));
      typed->Swap(&r_.read_);
      return {};
    }

   private:
    CallReactor& r_;
    ContextPtr ctx_;
  };

  // A handler's fault ends its call, never the agent; a thread, descriptor or memory it could
  // not get ends it RESOURCE_EXHAUSTED.
  template <class F>
  void Guarded(F&& f) {
    try {
      f();
    } catch (const std::bad_alloc&) {
      FinishLocked(Fail(Error("out of memory").WithCode(grpc::StatusCode::RESOURCE_EXHAUSTED)),
                   false);
    } catch (const std::system_error& e) {
      FinishLocked(Fail(Error(e.what()).WithCode(grpc::StatusCode::RESOURCE_EXHAUSTED)), false);
    } catch (...) {
      FinishLocked(Fail(FaultError(std::current_exception())), false);
    }
  }

  // The message just read, through the steps, to the handler.
  void Deliver() {
    Req m;
    if (auto r = steps_->Stream().RecvMsg(&m); !r) {
      FinishLocked(Fail(std::move(r.error())), false);
      return;
    }
    if (!started_) {
      started_ = true;
      Guarded([&] { handler_->OnStart(*this, m); });
    } else {
      Guarded([&] { handler_->OnMessage(m); });
    }
  }

  void StartReadLocked() {
    if constexpr (kBidi) {
      reading_ = true;
      this->StartRead(&read_);
    }
  }

  Result<void> Enqueue(const pb::Message& m) {
    const auto* typed = dynamic_cast<const Reply*>(&m);
    if (typed == nullptr) return Fail(Error("message of the wrong type").WithCode(13));
    if (finish_requested_) return Fail(Error("transport is closing").WithCode(grpc::UNAVAILABLE));
    const size_t size = typed->ByteSizeLong();
    if (queued_ > 0 && !Admits(size)) {
      Error cut = CutOffError(queued_, size, queue_limit_);
      FinishLocked(Fail(cut), false);
      return Fail(std::move(cut));
    }
    if (&m == moving_) {
      queue_.Push(std::move(*const_cast<Reply*>(typed)), size);
    } else {
      queue_.Push(Reply(*typed), size);
    }
    queued_ += size;
    if (!writing_) StartWriteLocked();
    if (queued_ > queue_limit_) WatchStall();
    return {};
  }

  // While more than the bound waits, a client that takes nothing for kStallLimit is cut off
  // even when nothing more comes for it.
  void WatchStall() {
    EventLoop* loop = EventLoop::Shared();
    if (loop == nullptr || stall_timer_ != 0) return;
    stall_timer_ = loop->After(kStallLimit, [this, link = link_] {
      link->Run([this] {
        stall_timer_ = 0;
        if (finish_requested_ || queued_ <= queue_limit_) return;
        if (std::chrono::steady_clock::now() - last_progress_ >= kStallLimit) {
          FinishLocked(Fail(CutOffError(queued_, 0, queue_limit_)), false);
          return;
        }
        WatchStall();
      });
    });
  }

  void StartWriteLocked() {
    // A client that had nothing to take was not behind.
    auto& next = queue_.Front();
    if (!writing_ && queued_ == next.size) last_progress_ = std::chrono::steady_clock::now();
    current_.Swap(&next.message);
    writing_size_ = next.size;
    queue_.Pop();
    writing_ = true;
    this->StartWrite(&current_);
  }

  void DropQueue() {
    queue_.Clear();
    queued_ = writing_ ? writing_size_ : 0;
  }

  void FinishLocked(Result<void> result, bool drain) {
    if (finish_requested_) return;
    finish_requested_ = true;
    result_ = std::move(result);
    if (drain && (writing_ || !queue_.Empty())) {
      ArmDrain();
      return;
    }
    DropQueue();
    DoFinish();
  }

  // The client has kCallEndGrace to take each next message of what is queued: one that keeps
  // taking them (a reader slower than the call's end, or one whose writes completed late on a
  // busy machine) gets all of it and the call's end.
  void ArmDrain() {
    Arm([this] {
      if (std::chrono::steady_clock::now() - last_progress_ < kCallEndGrace) {
        ArmDrain();
        return;
      }
      DropQueue();
      context_->TryCancel();
      if (!finished_) DoFinish();
    });
  }

  void DoFinish() {
    finished_ = true;
    Result<void> result = steps_ ? steps_->End(std::move(result_)) : std::move(result_);
    Base::Finish(result ? grpc::Status::OK : ToStatus(result.error()));
    // A transport that never completes the last write (a client that reads nothing) is
    // cancelled, so that the call ends all the same.
    Arm([this] { context_->TryCancel(); }, kStatusGrace);
  }

  // Runs `task` under the call's lock after kCallEndGrace, unless armed again meanwhile.
  void Arm(std::function<void()> task, std::chrono::steady_clock::duration after = kCallEndGrace) {
    EventLoop* loop = EventLoop::Shared();
    if (loop == nullptr) return;
    // Not waiting: a timer that runs now waits for this call's lock.
    if (timer_ != 0) loop->Cancel(timer_, false);
    const uint64_t generation = ++timer_generation_;
    timer_ = loop->After(after, [this, link = link_, generation, task = std::move(task)] {
      link->Run([&] {
        if (generation == timer_generation_) task();
      });
    });
  }

  grpc::CallbackServerContext* const context_;
  ServerCall server_call_;
  const CallInfo info_;
  std::shared_ptr<CallLink> link_ = std::make_shared<CallLink>();
  Transport transport_;
  std::optional<StreamCallSteps> steps_;
  std::unique_ptr<Handler> handler_;
  StreamLimit* limit_;
  const size_t queue_limit_;

  Req read_;
  bool have_read_ = false;
  bool reading_ = false;
  bool started_ = false;
  bool paused_ = false;

  SendQueue<Reply> queue_;
  size_t queued_ = 0;
  Reply current_;
  size_t writing_size_ = 0;
  bool writing_ = false;
  const Reply* moving_ = nullptr;
  std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();
  EventLoop::Handle stall_timer_ = 0;

  bool finish_requested_ = false;
  bool finished_ = false;
  Result<void> result_;
  EventLoop::Handle timer_ = 0;
  uint64_t timer_generation_ = 0;
};

}  // namespace internal

// A bidirectional stream call.
template <class Req, class Reply>
class BidiCallReactor final
    : public internal::CallReactor<grpc::ServerBidiReactor<Req, Reply>, Req, Reply, true> {
  using Core = internal::CallReactor<grpc::ServerBidiReactor<Req, Reply>, Req, Reply, true>;

 public:
  BidiCallReactor(grpc::CallbackServerContext* context, const CallRunner& runner,
                  const MethodInfo& method, std::unique_ptr<CallHandler<Req, Reply>> handler,
                  StreamLimit* limit, size_t queue_limit = kDefaultSendQueueBytes)
      : Core(context, runner, method, std::move(handler), limit, queue_limit, nullptr) {}
  void OnReadDone(bool ok) override { Core::OnReadDone(ok); }
};

// A server stream call: its one request comes with the call.
template <class Req, class Reply>
class WriteCallReactor final
    : public internal::CallReactor<grpc::ServerWriteReactor<Reply>, Req, Reply, false> {
  using Core = internal::CallReactor<grpc::ServerWriteReactor<Reply>, Req, Reply, false>;

 public:
  WriteCallReactor(grpc::CallbackServerContext* context, const CallRunner& runner,
                   const MethodInfo& method, const Req* request,
                   std::unique_ptr<CallHandler<Req, Reply>> handler, StreamLimit* limit,
                   size_t queue_limit = kDefaultSendQueueBytes)
      : Core(context, runner, method, std::move(handler), limit, queue_limit, request) {}
};

}  // namespace ow::api::v1
