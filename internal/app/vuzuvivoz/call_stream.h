// What the stream calls share: writers that queue each chunk as one message of a call, and
// client input written to a process as it takes it. Nothing here waits for a client or holds a
// thread: a call is a reactor (pkg/api/v1/stream_call.h) and descriptors are waited for by the
// agent's event loop.
#pragma once

#include <sys/epoll.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/server_context.h>

#include "internal/pkg/container/container.h"
#include "internal/pkg/iostream/iostream.h"
#include "internal/pkg/logger/logger.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/event_loop.h"
#include "pkg/api/v1/server.h"
#include "pkg/api/v1/stream_call.h"

namespace ow::vuzuvivoz {

// Whether a receive failure is the normal end of the client's side: its half-close or a
// cancelled call.
inline bool IsClientEnd(const Error& e) {
  return ::ow::api::v1::IsEOF(e) || e.FindCode().value_or(-1) == 1;
}

// The one rule of a container's identifier, at the edge of every call that names one: an
// identifier no container can have is refused before it reaches a table, a path or a store key.
inline Result<> CheckCallID(const std::string& id) {
  if (container::ValidID(id)) return {};
  return Fail(::ow::api::v1::StatusError(grpc::StatusCode::INVALID_ARGUMENT,
                                         "invalid id format: " + id));
}

// A start the agent's start threads cannot take now.
inline Error StartsExhausted() {
  return ::ow::api::v1::StatusError(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                    "too many stream calls starting at once");
}

// The start every stream handler shares: the call kept, the call's logger taken, the
// identifier checked (an empty one is the handler's to refuse, with its own text; a handler
// whose identifier names no live container can leave the check out), then the handler's own
// Begin; a Begin that fails ends the call with its error.
template <class Req, class Reply>
class CallStream : public ::ow::api::v1::CallHandler<Req, Reply> {
 public:
  void OnStart(::ow::api::v1::StreamCall<Reply>& call, Req& first) final {
    call_ = &call;
    log_ = logger::GetLogger(*call.Context());
    if (ChecksID() && !first.id().empty()) {
      if (auto r = CheckCallID(first.id()); !r) {
        call.Finish(Fail(std::move(r.error())));
        return;
      }
    }
    if (auto r = Begin(first); !r) call.Finish(Fail(std::move(r.error())));
  }

 protected:
  virtual Result<> Begin(const Req& first) = 0;
  virtual bool ChecksID() const { return true; }

  ::ow::api::v1::StreamCall<Reply>* call_ = nullptr;
  logger::Logger log_;
};

// Hands each chunk to the call without its lock, which makes its messages (`make`, a few tens
// of KiB each) as its client takes them: the relay's copy never waits for the call's transport
// or its client. A chunk the call cannot take (it ends, or its client fell behind and is cut
// off) fails the write, so the relay drops the writer. A writer that `holds_back` (its call is
// the output's only reader) stops the relay's reads while the call holds its share.
template <class Reply>
class CallWriter final : public iostream::Writer {
 public:
  using Make = Reply (*)(std::string&&);
  CallWriter(std::shared_ptr<::ow::api::v1::CallLink> link, ::ow::api::v1::StreamCall<Reply>* call,
             Make make, bool holds_back = false)
      : link_(std::move(link)), call_(call), make_(make), holds_back_(holds_back) {}
  Result<> Write(std::string_view data) override { return WriteOwned(std::string(data)); }
  // A chunk of the call's alone: its source is the call, so that the budget frees it with it.
  Result<> WriteOwned(std::string&& data) override {
    return WriteShared(std::make_shared<const SharedChunk>(std::move(data), call_));
  }
  bool HoldsBack() const override {
    bool full = false;
    if (holds_back_) (void)link_->Hand([&] { full = call_->HoldsBack(); });
    return full;
  }
  // The chunk is copied into its message by the call, not by the relay.
  Result<> WriteShared(const SharedBytes& data) override {
    bool taken = false;
    link_->Hand([&] { taken = call_->OfferShared(data, make_); });
    if (!taken) return Fail("client is gone");
    return {};
  }
  bool KeepsChunks() const override { return true; }

 private:
  std::shared_ptr<::ow::api::v1::CallLink> link_;
  ::ow::api::v1::StreamCall<Reply>* call_;
  Make make_;
  const bool holds_back_;
};

// Client input on its way to a process: written as the process takes it. While some of it
// waits, the call reads no more from its client, so the client's pace follows the process's
// (grpc's flow control holds the client back), and what waits counts in the output budget.
template <class Reply>
class InputPump {
 public:
  InputPump(std::shared_ptr<iostream::StreamHandler> relay, ::ow::api::v1::StreamCall<Reply>& call,
            EventLoop& loop)
      : relay_(std::move(relay)), call_(call), loop_(loop) {}
  ~InputPump() { Stop(); }

  // Under the call's lock. Input after the process closed its side is dropped.
  void Push(std::string_view data) {
    if (!pending_.empty()) {
      pending_.append(data);
      call_.HoldInput(pending_.size());
      return;
    }
    auto n = relay_->InputSome(data);
    if (!n || *n == data.size()) return;
    pending_.assign(data.substr(*n));
    call_.HoldInput(pending_.size());
    call_.PauseReads();
    if (handle_ != 0) return;
    auto watched = loop_.Watch(relay_->InputFd(), EPOLLOUT, [this, link = call_.Link()](uint32_t) {
      link->Run([this] { Writable(); });
    });
    if (!watched) {
      pending_.clear();
      call_.HoldInput(0);
      call_.ResumeReads();
      return;
    }
    handle_ = *watched;
  }
  // Not under the call's lock (the loop may be waiting for it).
  void Stop() {
    if (handle_ != 0) loop_.Unwatch(handle_);
    handle_ = 0;
  }

 private:
  // On the loop's thread, under the call's lock.
  void Writable() {
    auto n = relay_->InputSome(pending_);
    if (n) pending_.erase(0, *n);
    if (!n || pending_.empty()) {
      pending_.clear();
      loop_.Unwatch(handle_);
      handle_ = 0;
      call_.ResumeReads();
    }
    call_.HoldInput(pending_.size());
  }

  std::shared_ptr<iostream::StreamHandler> relay_;
  ::ow::api::v1::StreamCall<Reply>& call_;
  EventLoop& loop_;
  std::string pending_;
  EventLoop::Handle handle_ = 0;
};

}  // namespace ow::vuzuvivoz
