// Stream calls served as grpc++ callback reactors, as its route_guide_callback example serves
// them: the call's state lives in the reactor, the next read starts when the last one is done,
// the next write when the last write is done, Finish runs once and OnDone frees the call. No
// thread belongs to a call: a handler is told of its client's messages, of its writes done and of
// its own event sources (a process's exit, a descriptor made readable), and never waits.
//
// The server steps run in halves: the part before the handler when the reactor is made, the
// part after it when the call ends. Every message passes through the steps' stream wrappers.
//
// What a call sends waits in its outbox (outbox.h), bounded in bytes and drained by the write
// completions: a client that falls further behind than the bound is cut off (RESOURCE_EXHAUSTED,
// with how far behind it was), so that nothing the call serves ever waits for the client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_callback.h>

#include "lib/base/event_loop.h"
#include "lib/base/shared_chunk.h"
#include "lib/base/slots.h"
#include "pkg/api/v1/outbox.h"
#include "pkg/api/v1/output_budget.h"
#include "pkg/api/v1/server.h"

namespace ow::api::v1 {

// The bytes all stream calls may hold for their clients together, by default: four streams at
// their own bound of 64 MiB, a few hundred MiB that a node running containers can spare, where
// 4,096 streams at their own bound would be 32 GiB.
inline constexpr size_t kDefaultOutputBudget = size_t(256) << 20;

// The bounds of open stream calls: for the agent, and for each connection (grpc applies the
// stream limit it announces only to a peer that acknowledged it), so that one connection cannot
// take every slot. Past either a call is refused at once. It also owns the output budget.
class StreamLimit {
 public:
  explicit StreamLimit(size_t max, size_t per_connection = SIZE_MAX,
                       size_t output_budget = kDefaultOutputBudget)
      : max_(max),
        per_connection_(std::min(per_connection, max)),
        slots_(max),
        output_(output_budget) {}
  // A slot for a call from `connection` (the transport's peer, one per connection); the
  // refusal's text when there is none.
  std::optional<std::string> TryTake(const std::string& connection) {
    std::lock_guard lock(mu_);
    Slots::Ticket ticket = slots_.TryTake();
    if (!ticket) {
      return fmt::format("too many open stream calls: the agent serves at most {} at once", max_);
    }
    auto& mine = by_connection_[connection];
    if (mine.size() >= per_connection_) {
      return fmt::format(
          "too many open stream calls: the agent serves at most {} at once on one connection",
          per_connection_);  // `ticket` gives its place back
    }
    mine.push_back(std::move(ticket));
    return std::nullopt;
  }
  void Give(const std::string& connection) {
    std::lock_guard lock(mu_);
    auto it = by_connection_.find(connection);
    if (it == by_connection_.end()) return;
    it->second.pop_back();  // its ticket gives the place back
    if (it->second.empty()) by_connection_.erase(it);
  }
  size_t Open() const { return slots_.Used(); }
  size_t Max() const { return max_; }
  size_t PerConnection() const { return per_connection_; }
  OutputBudget& Output() { return output_; }

 private:
  const size_t max_;
  const size_t per_connection_;
  Slots slots_;
  std::mutex mu_;
  // Each connection's share: the tickets its open calls hold.
  std::unordered_map<std::string, std::vector<Slots::Ticket>> by_connection_;
  OutputBudget output_;
};

// What a handler's event sources hold: the call while it is open. Every step of a handler runs
// under its lock, so a handler needs no lock of its own; once the call is over, Run does
// nothing, so an event that comes late never reaches a handler that is gone.
//
// Hand is the way in for a relay's copy: under a small lock of its own, never the call's, so
// that a copy never waits for what the call is doing (a write to its transport, its client's
// pace); it too does nothing once the call is over.
class CallLink {
 public:
  template <class F>
  bool Run(F&& f) {
    std::lock_guard lock(mu_);
    if (!open_) return false;
    f();
    return true;
  }
  template <class F>
  bool Hand(F&& f) {
    std::lock_guard lock(hand_mu_);
    if (!handing_) return false;
    f();
    return true;
  }
  // The reactor's own side.
  std::recursive_mutex& Mutex() { return mu_; }
  std::mutex& HandMutex() { return hand_mu_; }
  void Close() {
    {
      std::lock_guard lock(hand_mu_);
      handing_ = false;
    }
    std::lock_guard lock(mu_);
    open_ = false;
  }

 private:
  std::recursive_mutex mu_;
  bool open_ = true;
  std::mutex hand_mu_;
  bool handing_ = true;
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
  // Sends the call's last message and ends it with success; false as Send. With nothing before
  // it, the message and the call's status go in one write.
  virtual bool SendLast(Reply&& message) {
    if (!Send(std::move(message))) return false;
    Finish({});
    return true;
  }
  // From a relay's copy, inside Link()->Hand and without the call's lock: queues a message
  // behind what is queued, without waiting for the call; false as Send.
  virtual bool Offer(Reply&& message) {
    bool taken = false;
    Link()->Run([&] { taken = Send(std::move(message)); });
    return taken;
  }
  // The same for a chunk shared with other calls: `make` builds its message from a copy when
  // the call takes it, on the call's side.
  virtual bool OfferShared(const SharedBytes& data, Reply (*make)(std::string&&)) {
    return Offer(make(std::string(data->Bytes())));
  }
  // Bytes queued (or offered) and not yet taken by the client.
  virtual size_t Queued() const = 0;
  // Whether `more` bytes may wait for the client beside what is queued (see
  // kDefaultSendQueueBytes).
  virtual bool Admits(size_t more) const = 0;
  // Whether a source whose only reader is this call should hold back its output for now (see
  // Outbox::Full); from a relay, inside Link()->Hand. A client held back for takes nothing for
  // kStallLimit is cut off, however little it holds.
  virtual bool HoldsBack() { return false; }
  // Ends the call (once; later calls do nothing). A success first sends what is queued.
  virtual void Finish(Result<void> result) = 0;
  virtual bool Finishing() const = 0;
  // A handler that cannot take more of the client's messages yet stops reading for a while.
  virtual void PauseReads() = 0;
  virtual void ResumeReads() = 0;
  // What of the client's input the handler holds for its process or socket now (it reads no
  // more of its client meanwhile): counted in the output budget, which cuts a call whose
  // process takes none of it.
  virtual void HoldInput(size_t /*bytes*/) {}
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
  // Whether a cancelled call (its client gone, its deadline passed) has simply ended: its steps
  // then see success, not code Canceled.
  virtual bool CancelledIsDone() const { return false; }
  // Whether the call's client paces it (it sends the next message only once the last was
  // taken): it holds one message at most and is never one the output budget cuts.
  virtual bool PacedByClient() const { return false; }
  // The call is over: release what it holds. Runs without the call's lock, once no event
  // source can reach the handler any more.
  virtual void OnEnd() {}
};

// How long a call that ends waits for its client to take what is queued, and after Finish for
// the transport to be done, before it is cancelled.
inline constexpr auto kCallEndGrace = std::chrono::seconds(5);
// How long an ended call's status may wait behind its last write (a client cut off that
// still reads then learns why) before the call is cancelled.
inline constexpr auto kStatusGrace = std::chrono::seconds(30);

namespace internal {

Error CanceledError();
// The one text of a call cut off: how far behind its client was, and the bounds.
Error CutOffError(size_t behind, size_t limit, size_t budget);
// The text of a call cut off for its client's input that its process does not take.
Error InputCutOffError(size_t held, size_t budget);
// The budget of a reactor made without bounds: none.
OutputBudget& Unbounded();
// Ends a call at once with `status`: its status goes out ahead of what is still queued for
// the transport, even to a client that reads nothing any more.
void CancelWithStatus(grpc::ServerContextBase* context, const grpc::Status& status);

// The core of both reactor kinds: `Base` is grpc's reactor type. Its timers, and the cuts the
// budget chooses, run on the event loop it is given.
template <class Base, class Req, class Reply, bool kBidi>
class CallReactor : public Base, public StreamCall<Reply> {
 public:
  using Handler = CallHandler<Req, Reply>;

  CallReactor(grpc::CallbackServerContext* context, const CallRunner& runner,
              const MethodInfo& method, std::unique_ptr<Handler> handler, StreamLimit* limit,
              size_t queue_limit, const Req* request, EventLoop* loop)
      : loop_(loop),
        context_(context),
        server_call_(context),
        info_{&method, runner.AuthOverride()},
        transport_(*this, NewCallContext(server_call_)),
        handler_(std::move(handler)),
        limit_(limit),
        connection_(context->peer()) {
    std::lock_guard lock(link_->Mutex());
    if (limit_ != nullptr) {
      if (auto refused = limit_->TryTake(connection_)) {
        limit_ = nullptr;
        finish_requested_ = true;
        finished_ = true;
        Base::Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, *refused));
        return;
      }
    }
    // Chosen to go, from another call's thread (perhaps after this one ended: only the link is
    // touched outside the call's lock): cut off on the loop, since ending a call may run its
    // end there and then, and it takes no more meanwhile.
    outbox_.emplace(
        limit_ != nullptr ? limit_->Output() : Unbounded(), queue_limit, link_->HandMutex(),
        [this, link = link_, loop] {
          if (loop != nullptr) {
            loop->Post([this, link] { link->Run([this] { (void)CutOff(); }); });
          }
        },
        handler_->PacedByClient());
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
    Reply sent = outbox_->WriteDone(ok);
    if (!finish_requested_) Guarded([&] { handler_->Reuse(sent); });
    if (!ok) {
      outbox_->DropWaiting();
      if (!finish_requested_) {
        FinishLocked(Fail(Error("transport is closing").WithCode(grpc::UNAVAILABLE)), false);
      } else if (!finished_) {
        DoFinish();
      }
      return;
    }
    TakeOffered();
    if (!finish_requested_) {
      Guarded([&] { handler_->OnSent(); });
    } else if (!finished_ && !outbox_->HasQueued() && !outbox_->Writing() &&
               !outbox_->HasOffered()) {
      DoFinish();
    }
  }

  void OnCancel() override {
    std::lock_guard lock(link_->Mutex());
    if (finish_requested_) {
      if (!finished_) {
        outbox_->DropWaiting();
        DoFinish();
      }
      return;
    }
    FinishLocked(handler_ && handler_->CancelledIsDone() ? Result<void>() : Fail(CanceledError()),
                 false);
  }

  void OnDone() override {
    link_->Close();
    EventLoop* loop = loop_;
    if (loop != nullptr && timer_ != 0) loop->Cancel(timer_);
    if (loop != nullptr && stall_timer_ != 0) loop->Cancel(stall_timer_);
    if (handler_) handler_->OnEnd();
    handler_.reset();
    if (outbox_) outbox_->Close();
    if (limit_ != nullptr) limit_->Give(connection_);
    delete this;
  }

  // ---- the handler's side ----
  ContextPtr Context() const override { return transport_.Context(); }
  bool Send(Reply&& message) override {
    if (finish_requested_) return false;
    if (outbox_->Cutting()) {
      (void)CutOff();
      return false;
    }
    // Behind what a relay offered before, which stays shared until the client reaches it.
    if (outbox_->HasOffered()) return SendBehindOffers(std::move(message));
    return SendTaken(message);
  }
  bool SendLast(Reply&& message) override {
    if (finish_requested_) return false;
    if (outbox_->Cutting()) {
      (void)CutOff();
      return false;
    }
    if (outbox_->HasOffered()) {
      if (!SendBehindOffers(std::move(message))) return false;
      FinishLocked({}, true);
      return true;
    }
    // With nothing before it and nothing offered after it, it goes with the call's status.
    if (!outbox_->Writing() && !outbox_->HasQueued() && outbox_->CloseOffersIfNone()) {
      holding_last_ = true;
    }
    if (!SendTaken(message)) {
      holding_last_ = false;
      return false;
    }
    FinishLocked({}, true);
    return true;
  }
  bool Offer(Reply&& message) override {
    const size_t size = message.ByteSizeLong();
    return OfferEntry({std::move(message), nullptr, nullptr, size});
  }
  bool OfferShared(const SharedBytes& data, Reply (*make)(std::string&&)) override {
    // The message's size: its one field's tag and length, and the bytes.
    return OfferEntry({Reply(), data, make, data->Size() + 6});
  }
  size_t Queued() const override { return outbox_ ? outbox_->Behind() : 0; }
  bool Admits(size_t more) const override { return outbox_ && outbox_->Admits(more); }
  bool HoldsBack() override {
    if (!outbox_ || !outbox_->Full()) {
      held_back_ = false;
      return false;
    }
    if (!held_back_.exchange(true)) WatchStallOnLoop();
    return true;
  }
  void Finish(Result<void> result) override {
    const bool drain = result.has_value();
    FinishLocked(std::move(result), drain);
  }
  bool Finishing() const override { return finish_requested_; }
  void PauseReads() override { paused_ = true; }
  void HoldInput(size_t bytes) override {
    if (outbox_) outbox_->HoldInput(bytes);
  }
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

  // Under the link's hand lock, from a relay's thread.
  bool OfferEntry(typename Outbox<Reply>::Offering&& entry) {
    if (!outbox_) return false;
    const auto offered = outbox_->Offer(std::move(entry));
    if (offered.over_bound) WatchStallOnLoop();
    if (offered.wake) PostToLoop([this] { Kick(); });
    return offered.taken;
  }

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
    // (An ending call still makes its messages from what was offered before its end.)
    if (finish_requested_ && !draining_) {
      return Fail(Error("transport is closing").WithCode(grpc::UNAVAILABLE));
    }
    const size_t size = typed->ByteSizeLong();
    if (outbox_->Behind() > 0 && !outbox_->Admits(size)) return Fail(CutOff(size));
    if (&m == moving_) {
      outbox_->Push(std::move(*const_cast<Reply*>(typed)), size);
    } else {
      outbox_->Push(Reply(*typed), size);
    }
    // (A last message waits to go with the call's status.)
    if (!outbox_->Writing() && !holding_last_) StartWriteLocked();
    if (outbox_->Behind() > outbox_->Limit()) WatchStall();
    if (outbox_->Cutting()) return Fail(CutOff());
    return {};
  }

  Error CutOffErrorNow(size_t behind) const {
    if (behind == 0 && outbox_->InputHeld() > 0) {
      return InputCutOffError(outbox_->InputHeld(), outbox_->Budget().Limit());
    }
    return CutOffError(behind, outbox_->Limit(), outbox_->Budget().Limit());
  }

  // Ends the call as one whose client fell too far behind (`adding`: bytes it was about to
  // get); its status goes out at once. One ending already with offers still to take is cut
  // there and then.
  Error CutOff(size_t adding = 0) {
    Error cut = CutOffErrorNow(outbox_->Behind() + adding);
    if (!finish_requested_) {
      cut_off_ = true;
      FinishLocked(Fail(cut), false);
    } else if (draining_ && !finished_) {
      result_ = Fail(cut);
      cut_off_ = true;
      outbox_->DropWaiting();
      DoFinish();
    }
    return cut;
  }

  // The handler's message, behind the offers: it goes when its client has taken them.
  bool SendBehindOffers(Reply&& message) {
    const size_t size = message.ByteSizeLong();
    if (outbox_->Behind() > 0 && !outbox_->Admits(size)) {
      (void)CutOff(size);
      return false;
    }
    outbox_->PushBehindOffers(std::move(message), size);
    TakeOffered();
    if (finish_requested_) return false;
    if (outbox_->Behind() > outbox_->Limit()) WatchStall();
    return true;
  }

  // What relays offered, into the queue (under the call's lock); the next write started. Only
  // the next message is taken while the client is written to (`all`: every one): what a client
  // has not reached stays the relay's shared chunk, with no copy and no work for the loop, to
  // the call's end as before it.
  void TakeOffered(bool all = false) {
    // One the budget chose to go makes no more copies for its client: it goes now.
    if (outbox_->Cutting()) {
      (void)CutOff();
      return;
    }
    for (;;) {
      if (!outbox_->Writing() && !holding_last_ && outbox_->HasQueued()) StartWriteLocked();
      std::optional<Reply> next = outbox_->NextOffered(all);
      // (A call that ended, cut off, dropped what is left offered.)
      if (!next || !SendTaken(*next)) return;
    }
  }

  // A handler's message, or one taken from the offers, through the call's steps (so that they
  // see every one) into the queue.
  bool SendTaken(Reply& message) {
    moving_ = &message;
    auto sent = steps_ ? steps_->Stream().SendMsg(message) : Enqueue(message);
    moving_ = nullptr;
    return sent.has_value();
  }

  // On the loop's thread: an offer found the call idle, or its client too far behind.
  void Kick() {
    if (finish_requested_) return;
    // (The end takes how far behind the offer found it.)
    if (outbox_->OfferCut() != 0) {
      (void)CutOff();
      return;
    }
    TakeOffered();
  }

  // Runs `task` under the call's lock on the agent's loop, unless the call is over by then.
  template <class F>
  void PostToLoop(F task) {
    EventLoop* loop = loop_;
    if (loop == nullptr) return;
    loop->Post([link = link_, task = std::move(task)] { link->Run(task); });
  }

  // From a relay's thread.
  void WatchStallOnLoop() {
    if (stall_watch_posted_.exchange(true)) return;
    PostToLoop([this] {
      stall_watch_posted_ = false;
      if (!finish_requested_) WatchStall();
    });
  }

  // While more than the bound waits (or its source is held back for it), a client that takes
  // nothing for kStallLimit is cut off even when nothing more comes for it.
  void WatchStall() {
    EventLoop* loop = loop_;
    if (loop == nullptr || stall_timer_ != 0) return;
    stall_timer_ = loop->After(kStallLimit, [this, link = link_] {
      link->Run([this] {
        stall_timer_ = 0;
        if (finish_requested_) return;
        if (outbox_->Behind() <= outbox_->Limit() && !(held_back_ && outbox_->Behind() > 0)) {
          return;
        }
        if (std::chrono::steady_clock::now() - outbox_->LastProgress() >= kStallLimit) {
          (void)CutOff();
          return;
        }
        WatchStall();
      });
    });
  }

  void StartWriteLocked() { this->StartWrite(&outbox_->StartWrite()); }

  void FinishLocked(Result<void> result, bool drain) {
    if (finish_requested_) return;
    // A client an offer found too far behind is cut off, whatever end the handler saw.
    if (const size_t cut = outbox_->OfferCut(); cut != 0) {
      result = Fail(CutOffErrorNow(cut));
      cut_off_ = true;
      drain = false;
    }
    finish_requested_ = true;
    result_ = std::move(result);
    if (drain && holding_last_) {
      DoFinish();
      return;
    }
    holding_last_ = false;
    // What relays offered goes out before a success, made into messages as the client takes
    // the last one, as before the end: every call at its end holds one message beyond what its
    // transport has, the offers staying shared (and counted once) until it reaches them.
    if (drain && (outbox_->Writing() || outbox_->HasQueued() || outbox_->HasOffered())) {
      outbox_->CloseOffers();
      draining_ = true;
      TakeOffered();
      if (!finished_) ArmDrain();
      return;
    }
    outbox_->DropWaiting();
    DoFinish();
  }

  // The client has kCallEndGrace to take each next message of what is queued: one that keeps
  // taking them (a reader slower than the call's end, or one whose writes completed late on a
  // busy machine) gets all of it and the call's end.
  void ArmDrain() {
    Arm([this] {
      if (std::chrono::steady_clock::now() - outbox_->LastProgress() < kCallEndGrace) {
        ArmDrain();
        return;
      }
      // A client that stopped taking what is queued has fallen behind.
      if (finished_) return;
      result_ = Fail(CutOffErrorNow(outbox_->Behind()));
      cut_off_ = true;
      outbox_->DropWaiting();
      DoFinish();
    });
  }

  void DoFinish() {
    finished_ = true;
    Result<void> result = steps_ ? steps_->End(std::move(result_)) : std::move(result_);
    const grpc::Status status = result ? grpc::Status::OK : ToStatus(result.error());
    if (holding_last_ && status.ok() && !outbox_->Writing() && outbox_->HasQueued()) {
      // The last message and the status in one write: the transport is done with both at the
      // call's end (there is no write done for it).
      Base::StartWriteAndFinish(&outbox_->StartWrite(), grpc::WriteOptions(), status);
    } else {
      Base::Finish(status);
    }
    holding_last_ = false;
    // The status of a call cut off goes out now, ahead of the write its client does not take.
    if (cut_off_ && outbox_->Writing()) {
      CancelWithStatus(context_, status);
      return;
    }
    // A transport that never completes the last write (a client that reads nothing) is
    // cancelled with the call's status, so that the call ends all the same.
    Arm([this, status] { CancelWithStatus(context_, status); }, kStatusGrace);
  }

  // Runs `task` under the call's lock after kCallEndGrace, unless armed again meanwhile.
  void Arm(std::function<void()> task, std::chrono::steady_clock::duration after = kCallEndGrace) {
    EventLoop* loop = loop_;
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

  // Where the call's timers and cuts run (none: they do not).
  EventLoop* const loop_;
  grpc::CallbackServerContext* const context_;
  ServerCall server_call_;
  const CallInfo info_;
  std::shared_ptr<CallLink> link_ = std::make_shared<CallLink>();
  Transport transport_;
  std::optional<StreamCallSteps> steps_;
  std::unique_ptr<Handler> handler_;
  StreamLimit* limit_;
  const std::string connection_;
  // What waits for the client (none for a call refused at once).
  std::optional<Outbox<Reply>> outbox_;

  Req read_;
  bool have_read_ = false;
  bool reading_ = false;
  bool started_ = false;
  bool paused_ = false;

  const Reply* moving_ = nullptr;
  EventLoop::Handle stall_timer_ = 0;
  std::atomic<bool> stall_watch_posted_{false};
  // Its source reads no more for it (HoldsBack said so last).
  std::atomic<bool> held_back_{false};
  bool cut_off_ = false;
  // A last message waits in the queue to go with the call's status.
  bool holding_last_ = false;
  // The call ends with success once its client has taken what is queued and offered.
  bool draining_ = false;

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
                  StreamLimit* limit, size_t queue_limit = kDefaultSendQueueBytes,
                  EventLoop* loop = EventLoop::Shared())
      : Core(context, runner, method, std::move(handler), limit, queue_limit, nullptr, loop) {}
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
                   size_t queue_limit = kDefaultSendQueueBytes,
                   EventLoop* loop = EventLoop::Shared())
      : Core(context, runner, method, std::move(handler), limit, queue_limit, request, loop) {}
};

}  // namespace ow::api::v1
