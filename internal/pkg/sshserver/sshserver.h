// The standalone administration channel: an SSH server on the agent's HTTP
// port (behind the connection multiplexer) that copies files with scp and
// runs a few built-in commands. Public-key authentication only; no shell, no
// terminal session, no subsystem, no forwarding.
//
// Each connection is served by a task of its own, which relays the channels'
// data; each session's handler runs in a further task and sees the channel
// as local sockets (Session). A client that does not finish its handshake, or
// its login, in time is closed by one watchdog task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/pkg/sshserver/limiter.h"
#include "internal/pkg/sshserver/session.h"
#include "lib/base/error.h"
#include "lib/cmux/cmux.h"

struct ssh_key_struct;
struct ssh_bind_struct;
struct evp_pkey_st;

namespace ow::sshserver {

// What Serve returns once Close ran.
inline constexpr std::string_view kErrServerClosed = "ssh: Server closed";

// What the public-key handler knows of a connection.
struct ConnContext {
  std::string user;
  std::string remote;          // the client's address
  std::string client_version;  // the client's identification line
};

using SessionHandler = std::function<void(Session&)>;
// Admits `key` for the connection's user or not.
using PublicKeyHandler = std::function<bool(const ConnContext&, ssh_key_struct* key)>;
// Called for each accepted connection before the handshake; gives the
// connection back (possibly after a wait), or an empty one to drop it. `stop`
// is requested at Close.
using ConnCallback = std::function<lib::cmux::Conn(std::stop_token stop, lib::cmux::Conn)>;

struct ServerConfig {
  std::string version;  // sent as "SSH-2.0-" + version
  SessionHandler handler;
  PublicKeyHandler public_key;
  ConnCallback conn_callback;
  // From the start of the handshake (once conn_callback gave the connection back): the
  // version and key exchange must be done within handshake_timeout, and the client
  // authenticated within login_grace_time, or the connection is closed. Zero: no limit.
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds login_grace_time = std::chrono::seconds(60);
};

using Option = std::function<void(ServerConfig&)>;
Option WithHandshakeTimeout(std::chrono::milliseconds timeout);
Option WithLoginGraceTime(std::chrono::milliseconds timeout);
// The limiter every connection waits for before its handshake (connRateLimit); servers given
// the same one share it.
Option WithConnLimiter(std::shared_ptr<Limiter> limiter);

// The administration channel's limit: 30 connections a minute, a burst of 30, and at most a
// minute's worth waiting for a token.
inline constexpr double kConnRequestsPerMinute = 30;
inline constexpr int kConnBurst = 30;
inline constexpr int kMaxWaitingConnections = 30;
std::shared_ptr<Limiter> NewConnLimiter();

class Server {
 public:
  explicit Server(ServerConfig config);
  // Closes the server; Serve must have returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes a new 2048-bit RSA host key (kept in memory only), then serves the
  // connections that `listener` hands out until Close (kErrServerClosed) or
  // until the listener fails.
  Result<void> Serve(std::shared_ptr<lib::cmux::Listener> listener);
  // Closes the listener and every open connection, and waits for their tasks;
  // programs still running for a session are killed.
  Result<void> Close();

 private:
  struct Connection;
  struct KeyFree {
    void operator()(evp_pkey_st* key) const;
  };
  // The bind with the host key, at the first connection.
  Result<void> MakeBind();
  void RunConnection(Connection& conn, lib::cmux::Conn socket, std::stop_token stop);
  // Moves the connection's deadline; mu_ is held.
  void SetDeadline(Connection& conn, std::chrono::steady_clock::time_point deadline);
  // Closes the connections whose deadline has passed, until `stop`.
  void WatchDeadlines(std::stop_token stop);
  void Reap(bool all);

  const ServerConfig config_;
  std::mutex bind_mu_;  // the bind is copied into each new session under it
  ssh_bind_struct* bind_ = nullptr;
  std::unique_ptr<evp_pkey_st, KeyFree> host_key_;

  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<lib::cmux::Listener> listener_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::condition_variable_any deadline_moved_;  // with mu_
  bool deadlines_moved_ = false;                // guarded by mu_
  std::jthread watchdog_;
};

// The administration channel's server for the "mountns" setting: version
// "OrbweaveAgent", sessionHandler, getPublicKeyHandler(mountns), connRateLimit with a limiter
// of its own (NewConnLimiter), then `options` applied in order.
std::unique_ptr<Server> New(bool mountns, const std::vector<Option>& options = {});

// The multiplexer's matcher for SSH: one read of up to 8 bytes that returns
// exactly "SSH-2.0-".
lib::cmux::Matcher MatchProtocol();

// Admits a key when the user passes authorizedUser and the key is in the
// user's authorized_keys; logs "SSH server connection" for every key offered.
PublicKeyHandler getPublicKeyHandler(bool mountns);

// Waits for `limiter` (the server's: 30 connections a minute, burst 30),
// then gives the connection back; a stopped wait lets it through at once. At
// most 30 wait: a newcomer takes the place of the one waiting longest, and
// each token goes to the newest waiter. A client that leaves before its turn,
// or whose place was taken, gets an empty connection (its own is closed) and
// takes no token.
lib::cmux::Conn connRateLimit(Limiter& limiter, std::stop_token stop, lib::cmux::Conn conn);

}  // namespace ow::sshserver
