// A bidirectional stream served on grpc++'s callback API, so that the server ends the call
// when its handler is done, also while a read of the client's side is still outstanding (a
// synchronous handler cannot return while one of its reads waits).
//
// This serves implementations written as synchronous handlers (the agent's own stream calls
// are reactors, stream_call.h): the steps and the handler run as they do for every other call,
// on a thread of the call's own; its receives and sends wait for the reactor's read and write,
// one of each at a time, and the handler's result finishes the call.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_callback.h>

#include "pkg/api/v1/server.h"

namespace ow::api::v1 {

template <class Req, class Reply>
class BidiReactor final : public grpc::ServerBidiReactor<Req, Reply> {
 public:
  using Impl = std::function<Result<void>(ServerStream&)>;

  // `runner` and `method` outlive the call (they belong to the service).
  BidiReactor(grpc::CallbackServerContext* context, const CallRunner& runner,
              const MethodInfo& method, Impl impl)
      : context_(context), runner_(runner), method_(method), impl_(std::move(impl)) {
    thread_ = std::thread([this] { Run(); });
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(mu_);
    read_pending_ = false;
    if (!ok) read_ended_ = true;
    changed_.notify_all();
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    write_pending_ = false;
    if (!ok) write_failed_ = true;
    changed_.notify_all();
  }
  void OnDone() override {
    // The call's thread ends right after Finish; grpc may report the end on that very thread.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
    delete this;
  }

 private:
  void Run() {
    const grpc::Status status = runner_.Stream(
        context_, method_, [this](pb::Message* m) { return Read(m); },
        [this](const pb::Message& m) { return Write(m); }, impl_, [this] { StopRecv(); });
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    // A send still under way (from a writer the handler left behind) completes first.
    { std::lock_guard writing(write_mu_); }
    // Nothing of this object is used after Finish: OnDone may delete it at once.
    this->Finish(status);
  }

  bool Read(pb::Message* m) {
    auto* typed = dynamic_cast<Req*>(m);
    if (typed == nullptr) return false;
    std::lock_guard reading(read_mu_);
    std::unique_lock lock(mu_);
    if (recv_stopped_ || read_ended_) return false;
    if (!read_pending_) {
      read_pending_ = true;
      lock.unlock();
      this->StartRead(&request_);
      lock.lock();
    }
    changed_.wait(lock, [&] { return !read_pending_ || recv_stopped_; });
    // A stopped receive leaves its read outstanding: Finish ends it.
    if (read_pending_ || read_ended_) return false;
    typed->Swap(&request_);
    return true;
  }

  bool Write(const pb::Message& m) {
    const auto* typed = dynamic_cast<const Reply*>(&m);
    if (typed == nullptr) return false;
    std::lock_guard writing(write_mu_);
    std::unique_lock lock(mu_);
    if (finished_ || write_failed_) return false;
    write_pending_ = true;
    lock.unlock();
    // The message is the caller's, which waits here until gRPC is done with it.
    this->StartWrite(typed);
    lock.lock();
    changed_.wait(lock, [&] { return !write_pending_; });
    return !write_failed_;
  }

  void StopRecv() {
    std::lock_guard lock(mu_);
    recv_stopped_ = true;
    changed_.notify_all();
  }

  grpc::CallbackServerContext* const context_;
  const CallRunner& runner_;
  const MethodInfo& method_;
  const Impl impl_;

  std::mutex read_mu_;   // one receive at a time
  std::mutex write_mu_;  // one send at a time
  std::mutex mu_;        // guards the state below
  std::condition_variable changed_;
  Req request_;
  bool read_pending_ = false;
  bool read_ended_ = false;
  bool recv_stopped_ = false;
  bool write_pending_ = false;
  bool write_failed_ = false;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace ow::api::v1
