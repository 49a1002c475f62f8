// A connection's first bytes as the multiplexer matches them: the SSH route's matcher, a matcher
// that peeks in growing pieces, and the catch-all route behind them, on a real loopback socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/pkg/sshserver/sshserver.h"
#include "lib/cmux/cmux.h"

namespace cmux = ow::lib::cmux;

namespace {

constexpr size_t kMaxBytes = 4096;  // well within a loopback socket's buffer

class Mux {
 public:
  Mux() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr_;
    if (listen_fd_ < 0 || ::bind(listen_fd_, Addr(), sizeof addr_) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, Addr(), &len) != 0) {
      std::abort();
    }
    auto mux = cmux::CMux::New(listen_fd_, {cmux::WithReadTimeout(std::chrono::seconds(5))});
    if (!mux) std::abort();
    mux_ = std::move(*mux);
    routes_[0] = mux_->Match({Mark(ow::sshserver::MatchProtocol(), 0)});
    routes_[1] = mux_->Match({Mark(InPieces(), 1), Mark(cmux::Any(), 1)});
    serve_ = std::thread([this] { (void)mux_->Serve(); });
  }
  ~Mux() {
    mux_->Close();
    serve_.join();
    ::close(listen_fd_);
  }

  void Run(const uint8_t* data, size_t size) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const linger reset{1, 0};  // closes with a reset: no TIME_WAIT left behind per input
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0 ||
        ::connect(fd, Addr(), sizeof addr_) != 0 ||
        (size > 0 && ::send(fd, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) ||
        ::shutdown(fd, SHUT_WR) != 0) {
      std::abort();
    }
    int route = -1;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return matched_ >= 0; })) {
        std::abort();  // the multiplexer never routed the connection
      }
      route = std::exchange(matched_, -1);
    }
    if (!routes_[route]->Accept()) std::abort();
    ::close(fd);
  }

 private:
  sockaddr* Addr() { return reinterpret_cast<sockaddr*>(&addr_); }

  // Reports the route whose matcher took the connection.
  cmux::Matcher Mark(cmux::Matcher inner, int route) {
    return [this, inner = std::move(inner), route](cmux::Reader& r) {
      if (!inner(r)) return false;
      std::lock_guard lock(mu_);
      matched_ = route;
      cv_.notify_one();
      return true;
    };
  }

  // Peeks 1, 2, 4, ... bytes at a time to the end of what arrived; never matches.
  static cmux::Matcher InPieces() {
    return [](cmux::Reader& r) {
      char buf[256];
      for (size_t want = 1;; want = std::min(want * 2, sizeof buf)) {
        auto n = r.Read(std::span<char>(buf, want));
        if (!n || *n == 0) return false;
      }
    };
  }

  int listen_fd_ = -1;
  sockaddr_in addr_{};
  std::unique_ptr<cmux::CMux> mux_;
  std::shared_ptr<cmux::Listener> routes_[2];
  std::thread serve_;
  std::mutex mu_;
  std::condition_variable cv_;
  int matched_ = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Mux mux;
  mux.Run(data, std::min(size, kMaxBytes));
  return 0;
}
