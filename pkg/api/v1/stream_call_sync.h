// A stream-call handler run over a synchronous stream (included by stream_call.h).
#pragma once

#include <condition_variable>
#include <deque>

namespace ow::api::v1 {
namespace internal {

// Runs a handler on the calling thread, which becomes the call's writer: Run reads the first
// message, starts the handler, then sends what Send queued until Finish is called and the queue is
// empty. When the client streams, a second thread reads its messages and passes them to the
// handler. The queue and finishing state are shared under the link's mutex, which Run holds
// whenever it calls the handler, except for OnEnd.
template <class Req, class Reply>
class SyncCall final : public StreamCall<Reply> {
 public:
  explicit SyncCall(ServerStream& stream) : stream_(stream) {}
  ContextPtr Context() const override { return stream_.Context(); }
  bool Send(Reply&& m) override {
    if (finishing_) return false;
    queued_ += m.ByteSizeLong();
    queue_.push_back(std::move(m));
    changed_.notify_all();
    return true;
  }
  size_t Queued() const override { return queued_; }
  bool Admits(size_t) const override { return true; }
  void Finish(Result<void> result) override {
    if (finishing_) return;
    finishing_ = true;
    result_ = std::move(result);
    // A failure drops what is still queued, while a success lets Run drain it: with three messages
    // waiting, all three go out before Run returns.
    if (!result_) queue_.clear();
    changed_.notify_all();
  }
  bool Finishing() const override { return finishing_; }
  void PauseReads() override {}
  void ResumeReads() override {}
  std::shared_ptr<CallLink> Link() const override { return link_; }

  Result<void> Run(CallHandler<Req, Reply>& handler, bool client_streaming) {
    Req first;
    if (auto r = stream_.RecvMsg(&first); !r) return r;
    std::unique_lock lock(link_->Mutex());
    handler.OnStart(*this, first);
    std::thread reader;
    if (client_streaming && !finishing_) {
      reader = std::thread([&] {
        for (;;) {
          Req m;
          auto r = stream_.RecvMsg(&m);
          std::lock_guard l(link_->Mutex());
          // Checked before the read's error, so a read that StopRecv ends is not reported as the
          // client's end.
          if (finishing_) return;
          if (!r) {
            handler.OnClientEnd(r.error());
            return;
          }
          handler.OnMessage(m);
        }
      });
    }
    for (;;) {
      changed_.wait(lock, [&] { return finishing_ || !queue_.empty(); });
      if (queue_.empty()) break;
      Reply m = std::move(queue_.front());
      queue_.pop_front();
      queued_ -= std::min(queued_, m.ByteSizeLong());
      // Handlers and other threads can queue more while SendMsg blocks.
      lock.unlock();
      auto sent = stream_.SendMsg(m);
      lock.lock();
      if (!sent) Finish(Fail(std::move(sent.error())));
      if (!finishing_) handler.OnSent();
    }
    lock.unlock();
    // Wakes a reader blocked in RecvMsg, which the join would otherwise wait on; the mutex is
    // released first because the reader takes it before it exits.
    stream_.StopRecv();
    if (reader.joinable()) reader.join();
    link_->Close();
    handler.OnEnd();
    return result_;
  }

 private:
  ServerStream& stream_;
  std::shared_ptr<CallLink> link_ = std::make_shared<CallLink>();
  std::condition_variable_any changed_;
  std::deque<Reply> queue_;
  size_t queued_ = 0;
  bool finishing_ = false;
  Result<void> result_;
};

}  // namespace internal

template <class Req, class Reply>
Result<void> ServeSynchronously(ServerStream& stream, CallHandler<Req, Reply>& handler,
                                bool client_streaming) {
  internal::SyncCall<Req, Reply> call(stream);
  return call.Run(handler, client_streaming);
}

}  // namespace ow::api::v1
