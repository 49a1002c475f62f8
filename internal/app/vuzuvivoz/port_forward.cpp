// ContainerPortForward: one TCP connection to a port on the container's loopback address,
// dialled from inside the network namespace the container's networks were set up in (a
// container without networks has none of its own to dial from), relayed to and from the client.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "internal/app/vuzuvivoz/call_stream.h"
#include "internal/app/vuzuvivoz/streams.h"
#include "internal/pkg/logger/logger.h"
#include "lib/gocompat/gocompat.h"

namespace ow::vuzuvivoz {

namespace {

// Large reads: each message costs hand-offs to gRPC and back whatever its size; a message
// stays well under the 4 MiB a gRPC client takes by default.
constexpr size_t kForwardReadSize = 1 << 20;

std::string Errno(int e) { return lib::gocompat::ErrnoText(e); }

// Chunks read ahead of the client: reading stops while this much waits for it, so a slow
// client slows the connection (TCP's own back-pressure), never the agent.
constexpr size_t kForwardAhead = 4 * kForwardReadSize;

}  // namespace

// The connection is waited for by the event loop: readable, its data goes to the client as
// far as the client keeps up; the client's data goes to it as far as it takes it, the call
// reading no more of its client meanwhile.
class Streams::ForwardCall final
    : public CallStream<gen::ContainerPortForwardRequest, gen::ContainerPortForwardResponse> {
 public:
  explicit ForwardCall(Streams& s) : s_(s) {}

  void OnMessage(gen::ContainerPortForwardRequest& m) override {
    if (!conn_ || m.data().empty()) return;
    if (!out_.empty()) {
      out_ += m.data();
      call_->HoldInput(out_.size());
      return;
    }
    out_ = std::move(*m.mutable_data());
    WriteOut();
  }

  void OnClientEnd(const Error& e) override {
    if (IsClientEnd(e)) {
      call_->Finish({});
    } else {
      call_->Finish(Fail(e));
    }
  }

  // The buffer of a message sent is the next read's: a new one of 1 MiB costs a page fault
  // per page. One is kept; a read that finds the connection empty frees it.
  void Reuse(gen::ContainerPortForwardResponse& sent) override {
    if (spare_.capacity() < kForwardReadSize) spare_ = std::move(*sent.mutable_data());
  }

  void OnSent() override {
    if (paused_ && call_->Queued() < kForwardAhead) {
      paused_ = false;
      Rearm();
    }
  }

  void OnEnd() override {
    if (watch_ != 0) s_.loop_->Unwatch(watch_);
    if (conn_) {
      ::shutdown(conn_.Get(), SHUT_RDWR);
      conn_.Reset();
      log_.Debug("ContainerPortForward stopped", logger::String("id", id_),
                 logger::Int("port", port_));
    }
  }

 private:
  Result<> Begin(const gen::ContainerPortForwardRequest& first) override {
    if (s_.loop_ == nullptr) return Fail(NoLoop());
    id_ = first.id();
    port_ = first.port();
    log_.Debug("ContainerPortForward", logger::String("id", id_), logger::Int("port", port_));
    // The dial enters the container's namespace and waits for the connection: it runs on a
    // start thread, and the client's data waits until it is done.
    call_->PauseReads();
    auto link = call_->Link();
    const bool submitted = s_.starts_->Submit([this, s = &s_, link, id = id_, port = port_] {
      auto dialled = Dial(*s, id, port);
      link->Run([&] { TakeConnection(std::move(dialled)); });
    });
    if (!submitted) return Fail(StartsExhausted());
    return {};
  }

  // On a start thread, without the call's lock.
  static Result<UniqueFd> Dial(Streams& s, const std::string& id, uint32_t port) {
    auto found = s.find(id, {container::RuntimeStatus::kRunning}, "container is not running");
    if (!found) return Fail(std::move(found.error()));
    if (port == 0) {
      return Fail(api::StatusError(grpc::StatusCode::INVALID_ARGUMENT,
                                   "a port to forward to must be provided"));
    }
    if (port > 65535) {
      return Fail(api::StatusError(grpc::StatusCode::INVALID_ARGUMENT,
                                   "port " + std::to_string(port) + " is out of range 1-65535"));
    }
    auto dialled = s.networks_->DialFromContainerNamespace(id, static_cast<uint16_t>(port));
    if (!dialled) return Fail("container dial error: " + dialled.error().Text());
    const int flags = ::fcntl(dialled->Get(), F_GETFL);
    if (flags < 0 || ::fcntl(dialled->Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      return Fail("container dial error: " + Errno(errno));
    }
    return std::move(*dialled);
  }

  // Under the call's lock: the dial's end.
  void TakeConnection(Result<UniqueFd> dialled) {
    if (!dialled) {
      call_->Finish(Fail(std::move(dialled.error())));
      return;
    }
    if (call_->Finishing()) return;
    conn_ = std::move(*dialled);
    auto watched = s_.loop_->Watch(
        conn_.Get(), EPOLLIN | EPOLLRDHUP,
        [this, link = call_->Link()](uint32_t events) { link->Run([&] { Ready(events); }); });
    if (!watched) {
      call_->Finish(
          Fail(api::StatusError(grpc::StatusCode::RESOURCE_EXHAUSTED, watched.error().Text())));
      return;
    }
    watch_ = *watched;
    call_->ResumeReads();
  }

  static Error NoLoop() {
    return api::StatusError(grpc::StatusCode::RESOURCE_EXHAUSTED,
                            "stream calls cannot be served: no event loop");
  }

  void Rearm() {
    uint32_t events = 0;
    if (!paused_) events |= EPOLLIN | EPOLLRDHUP;
    if (!out_.empty()) events |= EPOLLOUT;
    if (watch_ != 0) (void)s_.loop_->Modify(watch_, events);
  }

  // On the loop's thread, under the call's lock.
  void Ready(uint32_t events) {
    if (call_->Finishing() || !conn_) return;
    if (events & EPOLLOUT) WriteOut();
    if (call_->Finishing()) return;
    const bool hangup = events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP);
    if ((events & EPOLLIN) || hangup) ReadIn(hangup);
  }

  void ReadIn(bool hangup) {
    while (!call_->Finishing()) {
      // A connection that hung up is read to its end whatever the client's pace: what is left
      // of it is bounded by the socket's buffer.
      if (!hangup && call_->Queued() >= kForwardAhead) {
        paused_ = true;
        Rearm();
        return;
      }
      std::string chunk = std::exchange(spare_, std::string());
      ssize_t n = 0;
      chunk.resize_and_overwrite(kForwardReadSize, [&](char* p, size_t size) {
        do {
          n = ::read(conn_.Get(), p, size);
        } while (n < 0 && errno == EINTR);
        return n > 0 ? static_cast<size_t>(n) : 0;
      });
      if (n == 0) {
        call_->Finish({});
        return;
      }
      if (n < 0) {
        if (errno == EAGAIN) return;
        call_->Finish(Fail("read: " + Errno(errno)));
        return;
      }
      gen::ContainerPortForwardResponse m;
      m.set_data(std::move(chunk));
      if (!call_->Send(std::move(m))) return;
      if (static_cast<size_t>(n) < kForwardReadSize && !hangup) return;
    }
  }

  void WriteOut() {
    size_t done = 0;
    while (done < out_.size()) {
      ssize_t n = ::send(conn_.Get(), out_.data() + done, out_.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      out_.clear();
      call_->Finish(Fail("write: " + Errno(errno)));
      return;
    }
    out_.erase(0, done);
    // What the connection has not taken counts in the budget while the client is not read.
    call_->HoldInput(out_.size());
    if (out_.empty()) {
      call_->ResumeReads();
    } else {
      call_->PauseReads();
    }
    Rearm();
  }

  Streams& s_;
  std::string id_;
  uint32_t port_ = 0;
  UniqueFd conn_;
  EventLoop::Handle watch_ = 0;
  std::string out_;    // the client's data the connection has not taken yet
  std::string spare_;  // a sent message's buffer, for the next read
  bool paused_ = false;
};

std::unique_ptr<
    api::CallHandler<gen::ContainerPortForwardRequest, gen::ContainerPortForwardResponse>>
Streams::ContainerPortForward() {
  return std::make_unique<ForwardCall>(*this);
}

}  // namespace ow::vuzuvivoz
