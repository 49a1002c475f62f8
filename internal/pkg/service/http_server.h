// HttpServer: serves an HttpRouter over HTTP/1.1 with libmicrohttpd, either on
// a listening socket the caller made or on connections another component
// accepted and hands over (the connection multiplexer of standalone mode).
//
// Every connection gets a thread of its own, as a goroutine-per-connection
// server gives each one: a slow route (a metrics scrape, a health check
// walking every handler) then never holds up requests on other connections,
// and a connection holds its thread only while it is open. The agent serves
// few, short-lived HTTP connections, so the thread count stays small.
//
// No read, write or idle time-outs are set.
#pragma once

#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/pkg/service/http.h"
#include "lib/base/context.h"
#include "lib/base/error.h"

struct MHD_Daemon;

namespace ow::service {

// The kind and text of the error that Serve returns once Shutdown or Close ran.
inline constexpr std::string_view kErrServerClosed = "http: Server closed";

class HttpServer {
 public:
  // `router` is read by the serving threads and must outlive the server; its
  // routes are complete before serving starts.
  explicit HttpServer(const HttpRouter& router);
  // Closes the server. Every thread blocked in Serve must have returned first.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves the connections accepted on `listen_fd`, a socket that listens
  // already. The caller keeps the descriptor and closes it once Serve has
  // returned; Shutdown and Close stop the socket listening. Blocks until
  // Shutdown or Close, then fails with kErrServerClosed; fails at once when
  // serving cannot start.
  Result<void> Serve(int listen_fd);
  // The same without a listener: serves the connections handed over with AddConnection.
  Result<void> ServeConnections();

  // Hands over an accepted connection; the server owns `fd` from here on (also
  // on failure, when it is closed). Connections handed over before serving
  // starts wait for it. After Shutdown or Close: kErrServerClosed.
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
  struct Pending {
    int fd;
    sockaddr_storage peer;
    socklen_t peer_len;
  };
  enum class State { kNew, kServing, kStopping, kClosed };

  Result<void> Run(int listen_fd);
  // Stops the daemon and waits until it has; `lock` holds mu_ and is released meanwhile.
  // `cancel_first`: the requests' contexts are cancelled before the connections close.
  void StopDaemon(std::unique_lock<std::mutex>& lock, bool cancel_first);
  // Stops the listener taking connections (for the thread that moved the state to kStopping).
  void StopListening();
  void ClosePending();

  const HttpRouter& router_;
  ContextPtr base_;  // parent of every request's context; cancelled by Close
  std::function<void()> cancel_base_;

  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kNew;
  MHD_Daemon* daemon_ = nullptr;
  int listen_fd_ = -1;  // the server's own copy of the listener
  bool quiesced_ = false;
  bool serve_called_ = false;
  std::vector<Pending> pending_;
  int active_ = 0;         // requests handed to the router whose answer is not out yet
  bool draining_ = false;  // answers carry "Connection: close"
  bool refusing_ = false;  // new requests close their connection unanswered
  bool forced_ = false;    // Close during Shutdown: stop without waiting
};

}  // namespace ow::service
