// A test's reader of a relay's output through a pipe: the relay's writer must never wait, so
// the chunks queue (at most `limit` bytes) and a thread of the writer's own writes them to the
// pipe. Past the limit, or once the pipe's reader is gone, the writer fails and closes its end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/pkg/iostream/iostream.h"
#include "lib/base/unique_fd.h"

namespace ow::testing {

class QueuedWriter final : public iostream::Writer {
 public:
  QueuedWriter(UniqueFd fd, size_t limit) : fd_(std::move(fd)), limit_(limit) {
    ::signal(SIGPIPE, SIG_IGN);
    const int flags = ::fcntl(fd_.Get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.Get(), F_SETFL, flags | O_NONBLOCK);
    thread_ = std::thread([this] { Drain(); });
  }
  // Writes what is queued (giving up after 5 s without room), then closes the pipe.
  ~QueuedWriter() override {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Result<> Write(std::string_view data) override {
    {
      std::lock_guard lock(mu_);
      if (failed_) return Fail("writer failed");
      if (queued_ + data.size() > limit_) {
        failed_ = true;
        queue_.clear();
        queued_ = 0;
        cv_.notify_all();
        return Fail("reader too slow: queue full");
      }
      queue_.emplace_back(data);
      queued_ += data.size();
    }
    cv_.notify_one();
    return {};
  }

 private:
  void Drain() {
    for (;;) {
      std::string chunk;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return failed_ || closing_ || !queue_.empty(); });
        if (failed_ || queue_.empty()) break;
        chunk = std::move(queue_.front());
        queue_.pop_front();
        queued_ -= chunk.size();
      }
      if (!WriteAll(chunk)) {
        std::lock_guard lock(mu_);
        failed_ = true;
        queue_.clear();
        queued_ = 0;
        break;
      }
    }
    fd_.Reset();  // the reader sees the end now
  }

  bool WriteAll(std::string_view rest) {
    int idle_ms = 0;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_.Get(), rest.data(), rest.size());
      if (n >= 0) {
        rest.remove_prefix(static_cast<size_t>(n));
        idle_ms = 0;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return false;
      pollfd pfd{fd_.Get(), POLLOUT, 0};
      ::poll(&pfd, 1, 100);
      std::lock_guard lock(mu_);
      if (failed_) return false;
      if (closing_ && (idle_ms += 100) > 5000) return false;
    }
    return true;
  }

  UniqueFd fd_;
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  size_t queued_ = 0;
  bool failed_ = false;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace ow::testing
