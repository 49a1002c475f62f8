/*
 * Routes the connections of one listening socket to several in-process listeners by their first
 * bytes. Serve runs the waiting room, which passes a connection that has spoken or run out of time
 * to Dispatch; there the matchers peek through a Reader, and the first match queues it for another
 * thread's Accept. The routes are read without a lock, so they must be complete before Serve.
 * Closing a serving multiplexer stops the room, and Serve then closes the routes on its way out.
 */
#include "lib/cmux/cmux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "lib/gocompat/gocompat.h"

namespace ow::lib::cmux {
namespace {

using gocompat::ErrnoText;

// Text and kind are the same constant, so callers can test the kind instead of comparing messages.
Error ListenerClosed() {
  return Error(std::string(kErrListenerClosed)).WithKind(kErrListenerClosed);
}

}  // namespace

// Takes ownership of `fd`. An address that is missing or larger than the storage leaves the length
// 0, and RemoteAddr then gives an empty string.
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
  // Without this test, assigning to itself would close the socket and keep its dead number.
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

// Peeking starts at the first unread byte, so earlier bytes come along and are skipped. With 6
// bytes arrived, a first read of 4 returns 4; the next asks for 8, gets 6 and returns the 2 new
// ones.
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
    // MSG_DONTWAIT keeps this from blocking whatever mode the socket is in, as a wait here would
    // hold up the other connections.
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
  // Nothing new was peeked. Going on would return 0, which callers take for the end of the stream,
  // or wrap below zero.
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
    // Swapped out so that the sockets are closed when `dropped` goes, after the lock is released.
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
  // Made before its room because the callbacks need its address. The raw pointer holds: the object
  // stays on the heap and owns the room that calls it.
  std::unique_ptr<CMux> mux(new CMux(nullptr));
  WaitingRoomOptions room;
  room.deadline = o.read_timeout;
  room.size = o.max_pending;
  // Matched on what came, or past the read timeout on nothing.
  auto dispatch = [m = mux.get()](WaitingConn c) {
    m->Dispatch(Conn(c.fd.Release(), reinterpret_cast<const sockaddr*>(&c.peer), c.peer_len));
  };
  room.on_ready = dispatch;
  // Silent connections go through the same matchers, so a route with Any still takes them; without
  // this callback the room would drop them.
  room.on_expired = dispatch;
  auto r = WaitingRoom::New(listen_fd, std::move(room));
  if (!r) return Fail("mux: " + r.error().Text());
  mux->room_ = std::move(*r);
  return mux;
}

CMux::CMux(std::unique_ptr<WaitingRoom> room) : room_(std::move(room)) {}

CMux::~CMux() { Close(); }

std::shared_ptr<Listener> CMux::Match(std::vector<Matcher> matchers) {
  auto listener = std::make_shared<Listener>();
  routes_.push_back(Route{std::move(matchers), listener});
  return listener;
}

// Calls out after releasing the lock, since Serve takes it again once Run returns. While serving,
// the routes are left to Serve, so they close after the last Dispatch.
void CMux::Close() {
  bool serving = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    serving = serving_;
  }
  if (serving) {
    room_->Close();
  } else {
    CloseRoutes();
  }
}

void CMux::CloseRoutes() {
  for (auto& r : routes_) r.listener->Close();
}

void CMux::Dispatch(Conn conn) {
  Reader reader(conn.Fd());
  for (auto& route : routes_) {
    for (auto& matcher : route.matchers) {
      reader.offset_ = 0;
      if (matcher(reader)) {
        // The first match is final: if that route is closed, Push closes the connection and later
        // routes are not tried.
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
    // Set under the lock that Close takes, so either Close sees it and stops the room, or this
    // call has already seen `closed_`.
    serving_ = true;
  }
  Result<void> result = room_->Run();
  if (result) {
    result = Fail(Error(std::string(kErrServerClosed)).WithKind(kErrServerClosed));
  } else {
    result = Fail("mux: " + result.error().Text());
  }
  {
    // Also set when the listener failed, so a later Close has nothing to do and a later Serve is
    // refused.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  CloseRoutes();
  return result;
}

}  // namespace ow::lib::cmux
