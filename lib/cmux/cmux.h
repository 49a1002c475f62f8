// A connection multiplexer: several servers share one listening socket.
//
// Every accepted connection is matched on its first bytes and handed to the
// first route whose matcher accepts it. The bytes are peeked, not consumed, so
// the server that takes the connection reads them again from the socket.
//
// One thread (the one in Serve) accepts and matches. It waits for a
// connection's first bytes with poll, never in a blocking read, so a client
// that stays silent holds up nobody; with a read timeout such a client is
// matched once the timeout passes, its matchers then seeing no bytes.
//
// The connections waiting for their first bytes are bounded: at the bound, and
// when the process runs out of descriptors, the one that has waited longest is
// closed to make room for the newcomer, once it has had ow::kSpeakTime to speak;
// until then accepting pauses and newcomers wait in the listener's queue.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/waiting_room.h"

namespace ow::lib::cmux {

// Accept on a route after the route or the multiplexer was closed.
inline constexpr std::string_view kErrListenerClosed = "mux: listener closed";
// Serve after Close.
inline constexpr std::string_view kErrServerClosed = "mux: server closed";
// A read that found no bytes before the read timeout.
inline constexpr std::string_view kErrTimeout = "i/o timeout";

// An accepted connection; owns its socket until Release.
class Conn {
 public:
  Conn() = default;
  Conn(int fd, const sockaddr* peer, socklen_t peer_len);
  ~Conn();
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int Fd() const { return fd_; }
  // Gives the socket up without closing it.
  int Release();
  const sockaddr* Peer() const { return reinterpret_cast<const sockaddr*>(&peer_); }
  socklen_t PeerLen() const { return peer_len_; }
  // The client's address as "127.0.0.1:40000" or "[::1]:40000".
  std::string RemoteAddr() const;

 private:
  int fd_ = -1;
  sockaddr_storage peer_{};
  socklen_t peer_len_ = 0;
};

// The first bytes of a connection, as far as they have arrived. Reads never
// block and consume nothing: each matcher reads from the start again.
class Reader {
 public:
  // Copies up to buf.size() bytes that follow those earlier reads returned.
  // 0 at the end of the stream; kErrTimeout when no further byte has arrived.
  Result<size_t> Read(std::span<char> buf);

 private:
  friend class CMux;
  explicit Reader(int fd) : fd_(fd) {}
  int fd_;
  size_t offset_ = 0;
};

// Answers whether a connection belongs to a route. Called on the multiplexer's
// thread: it must not block (Reader never does).
using Matcher = std::function<bool(Reader&)>;

// Matches every connection without reading.
Matcher Any();

// The connections of one route.
class Listener {
 public:
  // Waits for the route's next connection; kErrListenerClosed once the route
  // or the multiplexer is closed.
  Result<Conn> Accept();
  // Stops the route: waiting and later Accepts fail, queued and later
  // connections of the route are closed.
  void Close();

 private:
  friend class CMux;
  void Push(Conn conn);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Conn> queue_;
  bool closed_ = false;
};

// The bound on waiting connections unless the descriptor limit is lower (then a quarter of that).
inline constexpr size_t kDefaultMaxPending = kDefaultWaitingRoomSize;

struct Options {
  // How long a connection may stay silent before it is matched without
  // bytes; zero waits for ever.
  std::chrono::milliseconds read_timeout{0};
  // Connections waiting for their first bytes at most; zero picks the default above.
  size_t max_pending = 0;
};
using Option = std::function<void(Options&)>;
Option WithReadTimeout(std::chrono::milliseconds timeout);
Option WithMaxPending(size_t count);

class CMux {
 public:
  // Multiplexes `listen_fd`, a listening TCP socket. The multiplexer works on
  // a copy of its own (the caller keeps and closes `listen_fd`) and puts the
  // socket in non-blocking mode.
  static Result<std::unique_ptr<CMux>> New(int listen_fd, const std::vector<Option>& options = {});
  // Closes the multiplexer; Serve must have returned.
  ~CMux();
  CMux(const CMux&) = delete;
  CMux& operator=(const CMux&) = delete;

  // A route for the connections that one of `matchers` accepts; routes are
  // tried in the order they were made. Call before Serve.
  std::shared_ptr<Listener> Match(std::vector<Matcher> matchers);

  // Accepts and routes until Close (then kErrServerClosed) or until the
  // listener fails. Either way every route is closed when it returns.
  Result<void> Serve();
  // Stops Serve; connections not yet matched are closed.
  void Close();

 private:
  struct Route {
    std::vector<Matcher> matchers;
    std::shared_ptr<Listener> listener;
  };
  CMux(std::unique_ptr<WaitingRoom> room);
  void Dispatch(Conn conn);
  void CloseRoutes();

  // Accepts, and holds each connection until its first bytes (or the read timeout) come.
  std::unique_ptr<WaitingRoom> room_;
  std::vector<Route> routes_;

  std::mutex mu_;
  bool closed_ = false;
  bool serving_ = false;
};

}  // namespace ow::lib::cmux
