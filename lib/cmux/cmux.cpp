#include "lib/cmux/cmux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "lib/base/accept_errors.h"
#include "lib/gocompat/gocompat.h"

namespace ow::lib::cmux {
namespace {

using Clock = std::chrono::steady_clock;
using gocompat::ErrnoText;

Error ListenerClosed() {
  return Error(std::string(kErrListenerClosed)).WithKind(kErrListenerClosed);
}

size_t DefaultMaxPending() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return kDefaultMaxPending;
  return std::max<size_t>(std::min<rlim_t>(l.rlim_cur / 4, kDefaultMaxPending), 4);
}

}  // namespace

Conn::Conn(int fd, const sockaddr* peer, socklen_t peer_len) : fd_(fd) {
  if (peer != nullptr && peer_len > 0 && peer_len <= sizeof(peer_)) {
    std::memcpy(&peer_, peer, peer_len);
    peer_len_ = peer_len;
  }
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

Conn::Conn(Conn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), peer_(other.peer_), peer_len_(other.peer_len_) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    peer_ = other.peer_;
    peer_len_ = other.peer_len_;
  }
  return *this;
}

int Conn::Release() { return std::exchange(fd_, -1); }

std::string Conn::RemoteAddr() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (peer_len_ == 0) return "";
  if (peer_.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&peer_);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (peer_.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer_);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "";
}

Result<size_t> Reader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  // The bytes already returned are peeked again with the new ones; short peeks (the
  // usual matcher's few bytes) need no allocation.
  std::array<char, 64> small;
  std::vector<char> large;
  const size_t want = offset_ + buf.size();
  char* peek = small.data();
  if (want > small.size()) {
    large.resize(want);
    peek = large.data();
  }
  ssize_t n;
  do {
    n = ::recv(fd_, peek, want, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      return Fail(Error(std::string(kErrTimeout)).WithKind(kErrTimeout));
    }
    return Fail("read: " + ErrnoText(err));
  }
  const auto got = static_cast<size_t>(n);
  if (got == 0) return 0;
  if (got <= offset_) return Fail(Error(std::string(kErrTimeout)).WithKind(kErrTimeout));
  const size_t fresh = got - offset_;
  std::memcpy(buf.data(), peek + offset_, fresh);
  offset_ = got;
  return fresh;
}

Matcher Any() {
  return [](Reader&) { return true; };
}

Result<Conn> Listener::Accept() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
  if (closed_) return Fail(ListenerClosed());
  Conn conn = std::move(queue_.front());
  queue_.pop_front();
  return conn;
}

void Listener::Close() {
  std::deque<Conn> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
}

void Listener::Push(Conn conn) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;  // `conn` closes here
    queue_.push_back(std::move(conn));
  }
  cv_.notify_one();
}

Option WithReadTimeout(std::chrono::milliseconds timeout) {
  return [timeout](Options& o) { o.read_timeout = timeout; };
}

Option WithMaxPending(size_t count) {
  return [count](Options& o) { o.max_pending = count; };
}

Result<std::unique_ptr<CMux>> CMux::New(int listen_fd, const std::vector<Option>& options) {
  Options o;
  for (const auto& opt : options) opt(o);
  if (o.max_pending == 0) o.max_pending = DefaultMaxPending();
  const int own = ::fcntl(listen_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Fail("mux: listener: " + ErrnoText(errno));
  const int flags = ::fcntl(own, F_GETFL);
  if (flags < 0 || ::fcntl(own, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(own);
    return Fail("mux: listener: " + ErrnoText(err));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(own);
    return Fail("mux: eventfd: " + ErrnoText(err));
  }
  return std::unique_ptr<CMux>(new CMux(own, wake, o));
}

CMux::CMux(int listen_fd, int wake_fd, Options options)
    : listen_fd_(listen_fd), wake_fd_(wake_fd), options_(options) {}

CMux::~CMux() {
  Close();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::shared_ptr<Listener> CMux::Match(std::vector<Matcher> matchers) {
  auto listener = std::make_shared<Listener>();
  routes_.push_back(Route{std::move(matchers), listener});
  return listener;
}

void CMux::Close() {
  bool serving = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    serving = serving_;
  }
  if (serving) {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof(one));
  } else {
    CloseRoutes();
  }
}

void CMux::CloseRoutes() {
  for (auto& r : routes_) r.listener->Close();
}

bool CMux::GiveWay(std::vector<Pending>& pending, Clock::time_point now) {
  // The oldest goes: matched when its bytes (or its end) have come since the last poll,
  // which looks at them only between accepts; else closed, the longest silent, once it has
  // had its time to speak.
  Pending& oldest = pending.front();
  char byte;
  const ssize_t n = ::recv(oldest.conn.Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && now < oldest.accepted + kSpeakTime) return false;
  Conn conn = std::move(oldest.conn);
  pending.erase(pending.begin());
  if (n >= 0) Dispatch(std::move(conn));
  return true;
}

void CMux::Dispatch(Conn conn) {
  Reader reader(conn.Fd());
  for (auto& route : routes_) {
    for (auto& matcher : route.matchers) {
      reader.offset_ = 0;
      if (matcher(reader)) {
        route.listener->Push(std::move(conn));
        return;
      }
    }
  }
  // No route wants it: `conn` closes here.
}

Result<void> CMux::Serve() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(Error(std::string(kErrServerClosed)).WithKind(kErrServerClosed));
    if (serving_) return Fail("mux: serving already");
    serving_ = true;
  }
  std::vector<Pending> pending;
  std::vector<pollfd> fds;
  Clock::time_point paused_until{};
  Result<void> result = Fail(Error(std::string(kErrServerClosed)).WithKind(kErrServerClosed));
  for (;;) {
    const auto now = Clock::now();
    // Past the bound (one over it), accepting waits until the oldest may give way, or ends
    // its wait as soon as a waiting connection has been matched.
    const auto resume = pending.size() > options_.max_pending
                            ? std::max(paused_until, pending.front().accepted + kSpeakTime)
                            : paused_until;
    const bool listening = now >= resume;
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({listening ? listen_fd_ : -1, POLLIN, 0});
    int timeout = -1;
    auto wake_at = Clock::time_point::max();
    if (!listening) wake_at = resume;
    for (const auto& p : pending) {
      fds.push_back({p.conn.Fd(), POLLIN, 0});
      wake_at = std::min(wake_at, p.deadline);
    }
    if (wake_at != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      result = Fail("mux: poll: " + ErrnoText(errno));
      break;
    }
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof(count));
      std::lock_guard lock(mu_);
      if (closed_) break;
    }
    // Connections with bytes (or an end, or an error) and those past their deadline.
    const auto after = Clock::now();
    std::vector<Pending> waiting;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (fds[i + 2].revents != 0 || after >= pending[i].deadline) {
        Dispatch(std::move(pending[i].conn));
      } else {
        waiting.push_back(std::move(pending[i]));
      }
    }
    pending.swap(waiting);
    if (fds[1].revents == 0) continue;
    bool failed = false;
    for (;;) {
      sockaddr_storage peer{};
      socklen_t len = sizeof(peer);
      const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (!IsConnectionAcceptError(err) && !IsExhaustedAcceptError(err)) {
          result = Fail("mux: accept: " + ErrnoText(err));
          failed = true;
          break;
        }
        if (IsExhaustedAcceptError(err)) {
          // The longest silent connection gives its descriptor to the newcomer; with none
          // of ours to give, accepting pauses while others free theirs.
          const bool ours_to_give = err != ENOBUFS && err != ENOMEM && !pending.empty();
          if (ours_to_give && GiveWay(pending, Clock::now())) continue;
          paused_until = ours_to_give ? pending.front().accepted + kSpeakTime
                                      : Clock::now() + std::chrono::milliseconds(50);
          break;
        }
        continue;
      }
      Conn conn(fd, reinterpret_cast<sockaddr*>(&peer), len);
      const auto accepted = Clock::now();
      const auto deadline = options_.read_timeout.count() > 0 ? accepted + options_.read_timeout
                                                              : Clock::time_point::max();
      pending.push_back(Pending{std::move(conn), accepted, deadline});
      // Past the bound the oldest make room; while the oldest may not go yet, the newcomer
      // waits with them (one over the bound) and later ones wait in the listener's queue.
      while (pending.size() > options_.max_pending && GiveWay(pending, Clock::now())) {
      }
      if (pending.size() > options_.max_pending) break;
    }
    if (failed) break;
  }
  pending.clear();
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  CloseRoutes();
  return result;
}

}  // namespace ow::lib::cmux
