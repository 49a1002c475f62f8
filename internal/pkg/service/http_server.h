// HttpServer: serves an HttpRouter over HTTP/1.1 with libmicrohttpd, either on
// a listening socket the caller made or on connections another component
// accepted and hands over (the connection multiplexer of standalone mode).
//
// Every connection gets a thread of its own, as a goroutine-per-connection
// server gives each one: a slow route (a metrics scrape, a health check
// walking every handler) then never holds up requests on other connections,
// and a connection holds its thread only while it is open. The agent serves
// few, short-lived HTTP connections, so the thread count stays small.
// Connections that have sent nothing yet wait without a thread, all of them
// watched by the serving thread, and get their thread once their bytes come;
// a client that has already closed never gets one.
//
// The connections held at once are bounded: at the limit a new connection
// takes the place of the one that has waited longest without sending, else
// of the one idle longest (no request in progress), or is closed when every
// connection is busy. A connection without traffic for the idle timeout is
// closed.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/pkg/service/http.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/unique_fd.h"
#include "lib/base/waiting_room.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace ow::service {

// The kind and text of the error that Serve returns once Shutdown or Close ran.
inline constexpr std::string_view kErrServerClosed = "http: Server closed";

// The connection limit unless the descriptor limit is lower (then half of that).
inline constexpr int kDefaultMaxConnections = 1024;
inline constexpr std::chrono::seconds kDefaultIdleTimeout{60};

struct HttpServerOptions {
  // Connections served at once; 0 picks the default above.
  int max_connections = 0;
  // How long a connection may go without traffic (whole seconds, at least 1).
  std::chrono::seconds idle_timeout = kDefaultIdleTimeout;
};

class HttpServer {
 public:
  // `router` is read by the serving threads and must outlive the server; its
  // routes are complete before serving starts.
  explicit HttpServer(const HttpRouter& router, HttpServerOptions options = {});
  // Closes the server. Every thread blocked in Serve must have returned first.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves the connections accepted on `listen_fd`, a socket that listens
  // already. The caller keeps the descriptor and closes it once Serve has
  // returned; Shutdown and Close stop the socket listening. Blocks until
  // Shutdown or Close, then fails with kErrServerClosed; fails at once when
  // serving cannot start. The library is loaded and started at the first
  // connection handed to it; when that fails the connection is closed, a later
  // one tries again, and Serve ends with that first failure instead.
  Result<void> Serve(int listen_fd);
  // The same without a listener: serves the connections handed over with AddConnection.
  Result<void> ServeConnections();

  // Hands over an accepted connection; the server owns `fd` from here on (also
  // on failure, when it is closed). Connections handed over before serving
  // starts wait for it. After Shutdown or Close: kErrServerClosed. At the
  // connection limit with no idle connection to give way, the connection is
  // closed and refused.
  Result<void> AddConnection(int fd, const sockaddr* peer, socklen_t peer_len);

  // Stops accepting, lets every request in progress finish and its answer go
  // out, then closes the connections, which are idle by then. Waits without a
  // time limit. A request that starts while the server drains is still
  // answered, with "Connection: close".
  Result<void> Shutdown();
  // Stops at once: the listener and every connection are closed; requests in
  // progress see their context cancelled and their answers are dropped.
  void Close();

 private:
  struct Hooks;
  using Clock = std::chrono::steady_clock;
  // A connection handed to the library, by its descriptor.
  struct Tracked {
    bool started = false;  // the library serves it (and closes it only after telling us)
    bool busy = false;     // a request is on its way or in progress
    bool answered = false;  // its answer is made; the library has not ended the request yet
    bool evicted = false;  // shut down to make room; gone once the library says so
    Clock::time_point idle_since;
  };
  enum class State { kNew, kServing, kStopping, kClosed };

  Result<void> Run(int listen_fd);
  // Loads the library and starts its daemon unless it runs already. The serving thread only,
  // mu_ held.
  Result<void> StartDaemon();
  // Hands a connection that has spoken to the library, or closes it when it has ended. The
  // serving thread only.
  void Take(WaitingConn w);
  // Shuts the connection idle longest down; false when none is idle, or, with `may_wait`,
  // when one answered longer ago is still to be ended by the library. mu_ is held.
  bool EvictIdle(bool may_wait = false);
  Tracked* Find(MHD_Connection* connection);
  // Stops the serving thread and then the daemon; `lock` holds mu_ and is released meanwhile.
  // `cancel_first`: the requests' contexts are cancelled before the connections close.
  void StopDaemon(std::unique_lock<std::mutex>& lock, bool cancel_first);
  // Stops the listener taking connections (for the thread that moved the state to
  // kStopping); mu_ is held.
  void StopListening();
  void CloseIncoming();

  const HttpRouter& router_;
  const int max_connections_;
  const unsigned int idle_timeout_s_;
  ContextPtr base_;  // parent of every request's context; cancelled by Close
  std::function<void()> cancel_base_;

  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kNew;
  MHD_Daemon* daemon_ = nullptr;  // started at the first connection handed to the library
  Result<void> start_failure_;    // the first time it failed to start, for Serve to return
  int listen_fd_ = -1;            // the server's own copy of the listener, to shut it down
  bool quiesced_ = false;
  bool serve_called_ = false;
  bool looping_ = false;  // the serving thread runs the waiting room
  // Where connections wait without a thread until they speak; made when serving starts.
  std::unique_ptr<WaitingRoom> room_;
  std::vector<WaitingConn> incoming_;  // handed over before serving started
  std::unordered_map<int, Tracked> conns_;
  int evicted_ = 0;        // entries of conns_ shut down and not yet gone
  int active_ = 0;         // requests handed to the router whose answer is not out yet
  bool draining_ = false;  // answers carry "Connection: close"
  bool refusing_ = false;  // new requests close their connection unanswered
  bool forced_ = false;    // Close during Shutdown: stop without waiting
};

}  // namespace ow::service
