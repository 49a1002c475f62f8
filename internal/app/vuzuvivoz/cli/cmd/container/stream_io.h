// Small pieces shared by the stream commands.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "lib/base/error.h"
#include "lib/gocompat/gocompat.h"

namespace ow::cli::cmd::container {

// Writes all of `data` to `fd`.
inline Result<> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("write: " + lib::gocompat::ErrnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The sending side of a stream: a stream takes one send at a time, and several tasks send.
template <class Stream, class Request>
class Sender {
 public:
  explicit Sender(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
  // False when the call has ended; its cause then comes from the receiving side.
  bool Send(const Request& request) {
    std::lock_guard lock(mu_);
    return stream_->Write(request);
  }
  void CloseSend() {
    std::lock_guard lock(mu_);
    stream_->WritesDone();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Stream> stream_;
};

}  // namespace ow::cli::cmd::container
