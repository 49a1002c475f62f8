#include "internal/pkg/service/http_server.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace ow::service {
namespace {

using Clock = std::chrono::steady_clock;

// What a request's slot holds once the router owes it an answer.
char kRequestStarted;

// Every descriptor of an HTTP connection is one of the process's; half of them at most go to
// HTTP so that the rest of the agent (and the connections waiting to be matched) keep some.
int DefaultMaxConnections() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) {
    return kDefaultMaxConnections;
  }
  const auto half = static_cast<int>(std::min<rlim_t>(l.rlim_cur / 2, kDefaultMaxConnections));
  return std::max(half, 8);
}

int ConnectionFd(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  return info == nullptr ? -1 : info->connect_fd;
}

// Accept failures that concern one connection; the listener stays good.
bool Transient(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Shortages of descriptors or memory.
bool Exhausted(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

Error ClosedError() { return Error(std::string(kErrServerClosed)).WithKind(kErrServerClosed); }

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, size_t key_size,
                         const char* value, size_t value_size) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(cls);
  std::string name(key, key_size);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string text = value == nullptr ? std::string() : std::string(value, value_size);
  auto [it, inserted] = headers->emplace(std::move(name), text);
  // Repeated fields are one field with the values joined, as HTTP defines it.
  if (!inserted) {
    it->second += ", ";
    it->second += text;
  }
  return MHD_YES;
}

MHD_Result CollectQuery(void* cls, MHD_ValueKind, const char* key, size_t key_size,
                        const char* value, size_t value_size) {
  auto* query = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  // "?a" carries the name with an empty value.
  query->emplace_back(std::string(key, key_size),
                      value == nullptr ? std::string() : std::string(value, value_size));
  return MHD_YES;
}

MHD_Result Queue(MHD_Connection* connection, const HttpResponse& response, bool close) {
  MHD_Response* r = MHD_create_response_from_buffer(
      response.body.size(), const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  if (!response.content_type.empty()) {
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, response.content_type.c_str());
  }
  for (const auto& [name, value] : response.headers) {
    MHD_add_response_header(r, name.c_str(), value.c_str());
  }
  if (close) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned int>(response.status), r);
  MHD_destroy_response(r);
  return queued;
}

}  // namespace

struct HttpServer::Hooks {
  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char* /*version*/, const char* /*upload_data*/,
                           size_t* upload_data_size, void** req_cls) {
    auto* self = static_cast<HttpServer*>(cls);
    if (*req_cls == nullptr) {
      // The header is in: from here the request counts as in progress.
      std::lock_guard lock(self->mu_);
      if (self->refusing_) return MHD_NO;
      ++self->active_;
      if (Tracked* t = self->Find(connection)) t->busy = true;
      *req_cls = &kRequestStarted;
      return MHD_YES;
    }
    if (*upload_data_size != 0) {
      // No route reads a body; it is consumed so the connection stays in step.
      *upload_data_size = 0;
      return MHD_YES;
    }
    try {
      HttpRequest request;
      request.method = method;
      request.path = url;
      MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, &CollectQuery, &request.query);
      MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &CollectHeader, &request.headers);
      auto [ctx, cancel] = self->base_->WithCancel();
      request.context = ctx;
      HttpResponse response = self->router_.Serve(request);
      cancel();
      bool close = false;
      {
        std::lock_guard lock(self->mu_);
        // Closed meanwhile: the connection goes without the answer.
        if (self->forced_) return MHD_NO;
        close = self->draining_;
      }
      return Queue(connection, response, close);
    } catch (...) {
      // A failing route must not unwind into the library: the connection is dropped unanswered.
      return MHD_NO;
    }
  }

  static void Completed(void* cls, MHD_Connection* connection, void** req_cls,
                        MHD_RequestTerminationCode /*toe*/) {
    if (*req_cls == nullptr) return;
    *req_cls = nullptr;
    auto* self = static_cast<HttpServer*>(cls);
    std::lock_guard lock(self->mu_);
    if (Tracked* t = self->Find(connection)) {
      t->busy = false;
      t->idle_since = Clock::now();
    }
    if (--self->active_ == 0) self->cv_.notify_all();
  }

  // Both run on the library's own thread; a connection's socket is closed only after its
  // "closed" call, so a tracked descriptor is still that connection's.
  static void Notify(void* cls, MHD_Connection* connection, void** /*socket_context*/,
                     MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<HttpServer*>(cls);
    const int fd = ConnectionFd(connection);
    std::lock_guard lock(self->mu_);
    auto it = self->conns_.find(fd);
    if (it == self->conns_.end()) return;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      it->second.started = true;
      return;
    }
    if (it->second.evicted) --self->evicted_;
    self->conns_.erase(it);
  }
};

HttpServer::HttpServer(const HttpRouter& router, HttpServerOptions options)
    : router_(router),
      max_connections_(options.max_connections > 0 ? options.max_connections
                                                   : DefaultMaxConnections()),
      idle_timeout_s_(
          static_cast<unsigned int>(std::max<int64_t>(options.idle_timeout.count(), 1))) {
  auto [ctx, cancel] = Context::Background()->WithCancel();
  base_ = std::move(ctx);
  cancel_base_ = std::move(cancel);
}

HttpServer::~HttpServer() { Close(); }

Result<void> HttpServer::Serve(int listen_fd) {
  // The server stops listening on a copy of its own; the caller's descriptor stays the caller's.
  const int own = ::fcntl(listen_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    const int err = errno;
    return Fail(std::string("unable to serve http listener: ") + std::strerror(err));
  }
  return Run(own);
}

Result<void> HttpServer::ServeConnections() { return Run(-1); }

Result<void> HttpServer::Run(int listen_fd) {
  std::unique_lock lock(mu_);
  if (serve_called_ || state_ != State::kNew) {
    if (listen_fd >= 0) ::close(listen_fd);
    if (state_ == State::kNew || state_ == State::kServing) {
      return Fail("http server: serving already");
    }
    return Fail(ClosedError());
  }
  serve_called_ = true;
  if (listen_fd >= 0) {
    // The server accepts on its own: every connection passes the same admission.
    wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const int flags = ::fcntl(listen_fd, F_GETFL);
    if (!wake_ || flags < 0 || ::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      const int err = errno;
      ::close(listen_fd);
      state_ = State::kClosed;
      ClosePending();
      cv_.notify_all();
      return Fail(std::string("unable to serve http listener: ") + std::strerror(err));
    }
  }

  // The library's own limit stays above ours, which counts connections until the library
  // has let them go: it never refuses a connection itself.
  const unsigned int library_limit = static_cast<unsigned int>(max_connections_) * 2 + 16;
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC |
          MHD_USE_NO_LISTEN_SOCKET,
      0, nullptr, nullptr, &Hooks::Access, this, MHD_OPTION_NOTIFY_COMPLETED, &Hooks::Completed,
      this, MHD_OPTION_NOTIFY_CONNECTION, &Hooks::Notify, this, MHD_OPTION_CONNECTION_LIMIT,
      library_limit, MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_s_, MHD_OPTION_END);
  if (daemon == nullptr) {
    const int err = errno;
    if (listen_fd >= 0) ::close(listen_fd);
    state_ = State::kClosed;
    ClosePending();
    cv_.notify_all();
    std::string text = "unable to start http server";
    if (err != 0) {
      text += ": ";
      text += std::strerror(err);
    }
    return Fail(std::move(text));
  }
  daemon_ = daemon;
  listen_fd_ = listen_fd;
  state_ = State::kServing;
  std::vector<Pending> pending;
  pending.swap(pending_);
  for (auto& p : pending) {
    // A refused connection is closed; the others still count.
    (void)Admit(p.fd, reinterpret_cast<const sockaddr*>(&p.peer), p.peer_len);
  }

  if (listen_fd_ >= 0) {
    lock.unlock();
    Result<void> accepted = AcceptLoop();
    lock.lock();
    ::close(listen_fd_);
    listen_fd_ = -1;
    if (!accepted) {
      lock.unlock();
      Close();
      return accepted;
    }
  }
  cv_.wait(lock, [this] { return state_ == State::kClosed; });
  return Fail(ClosedError());
}

Result<void> HttpServer::AcceptLoop() {
  bool paused = false;
  for (;;) {
    pollfd fds[2] = {{wake_.Get(), POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    // Out of descriptors: the listener waits a moment while evicted connections go.
    const int ready = ::poll(fds, paused ? 1 : 2, paused ? 50 : -1);
    if (ready < 0 && errno != EINTR) {
      const int err = errno;
      return Fail(std::string("http: poll: ") + std::strerror(err));
    }
    {
      std::lock_guard lock(mu_);
      if (quiesced_) return {};
    }
    paused = false;
    if (ready <= 0 || fds[1].revents == 0) continue;
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage peer{};
      socklen_t len = sizeof(peer);
      const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (Exhausted(err)) {
          std::lock_guard lock(mu_);
          EvictIdle();
          paused = true;
          break;
        }
        if (Transient(err)) continue;
        std::lock_guard lock(mu_);
        if (quiesced_) return {};
        return Fail(std::string("http: accept: ") + std::strerror(err));
      }
      std::lock_guard lock(mu_);
      if (state_ != State::kServing || quiesced_) {
        ::close(fd);
        continue;
      }
      (void)Admit(fd, reinterpret_cast<const sockaddr*>(&peer), len);
    }
  }
}

Result<void> HttpServer::Admit(int fd, const sockaddr* peer, socklen_t peer_len) {
  // A descriptor number seen again means the library let its earlier connection go without
  // telling us (it failed to start it).
  if (auto it = conns_.find(fd); it != conns_.end()) {
    if (it->second.evicted) --evicted_;
    conns_.erase(it);
  }
  const int live = static_cast<int>(conns_.size()) - evicted_;
  if (live >= max_connections_ && !EvictIdle()) {
    ::close(fd);
    return Fail("unable to serve http connection: too many connections");
  }
  if (conns_.size() >= static_cast<size_t>(max_connections_) * 2) {
    // Evicted connections not gone yet fill the library's room.
    ::close(fd);
    return Fail("unable to serve http connection: too many connections");
  }
  conns_[fd].idle_since = Clock::now();
  if (MHD_add_connection(daemon_, fd, peer, peer_len) != MHD_YES) {
    // The library has closed the socket.
    const int err = errno;
    conns_.erase(fd);
    return Fail(std::string("unable to serve http connection: ") + std::strerror(err));
  }
  return {};
}

bool HttpServer::EvictIdle() {
  Tracked* oldest = nullptr;
  int oldest_fd = -1;
  for (auto& [fd, t] : conns_) {
    if (!t.started || t.busy || t.evicted) continue;
    if (oldest == nullptr || t.idle_since < oldest->idle_since) {
      oldest = &t;
      oldest_fd = fd;
    }
  }
  if (oldest == nullptr) return false;
  // The connection's thread sees the end and lets the connection go.
  ::shutdown(oldest_fd, SHUT_RDWR);
  oldest->evicted = true;
  ++evicted_;
  return true;
}

HttpServer::Tracked* HttpServer::Find(MHD_Connection* connection) {
  auto it = conns_.find(ConnectionFd(connection));
  return it == conns_.end() ? nullptr : &it->second;
}

Result<void> HttpServer::AddConnection(int fd, const sockaddr* peer, socklen_t peer_len) {
  sockaddr_storage found{};
  if (peer == nullptr || peer_len == 0) {
    // The library keeps the client's address with the connection; ask the socket for it.
    peer_len = sizeof(found);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&found), &peer_len) != 0) peer_len = 0;
    peer = reinterpret_cast<const sockaddr*>(&found);
  }
  std::unique_lock lock(mu_);
  switch (state_) {
    case State::kNew: {
      Pending p{fd, {}, 0};
      if (peer != nullptr && peer_len > 0 && peer_len <= sizeof(p.peer)) {
        std::memcpy(&p.peer, peer, peer_len);
        p.peer_len = peer_len;
      }
      pending_.push_back(p);
      return {};
    }
    case State::kServing:
      return Admit(fd, peer, peer_len);
    case State::kStopping:
    case State::kClosed:
      break;
  }
  ::close(fd);
  return Fail(ClosedError());
}

Result<void> HttpServer::Shutdown() {
  std::unique_lock lock(mu_);
  switch (state_) {
    case State::kNew:
      state_ = State::kClosed;
      ClosePending();
      cv_.notify_all();
      return {};
    case State::kStopping:
    case State::kClosed:
      cv_.wait(lock, [this] { return state_ == State::kClosed; });
      return {};
    case State::kServing:
      break;
  }
  state_ = State::kStopping;
  draining_ = true;
  StopListening();
  cv_.wait(lock, [this] { return active_ == 0 || forced_; });
  refusing_ = true;
  StopDaemon(lock, forced_);
  return {};
}

void HttpServer::Close() {
  std::unique_lock lock(mu_);
  switch (state_) {
    case State::kNew:
      state_ = State::kClosed;
      ClosePending();
      cv_.notify_all();
      return;
    case State::kClosed:
      return;
    case State::kStopping:
      // A Shutdown is waiting for requests: make it stop now.
      forced_ = true;
      cancel_base_();
      cv_.notify_all();
      cv_.wait(lock, [this] { return state_ == State::kClosed; });
      return;
    case State::kServing:
      break;
  }
  state_ = State::kStopping;
  draining_ = true;
  refusing_ = true;
  forced_ = true;
  StopDaemon(lock, true);
}

void HttpServer::StopDaemon(std::unique_lock<std::mutex>& lock, bool cancel_first) {
  MHD_Daemon* daemon = daemon_;
  StopListening();
  lock.unlock();
  if (cancel_first) cancel_base_();
  // Closes every connection and joins the connection threads.
  MHD_stop_daemon(daemon);
  cancel_base_();
  lock.lock();
  daemon_ = nullptr;
  conns_.clear();
  evicted_ = 0;
  state_ = State::kClosed;
  ClosePending();
  cv_.notify_all();
}

void HttpServer::StopListening() {
  if (quiesced_) return;
  quiesced_ = true;
  if (listen_fd_ < 0) return;
  // Shutting the socket down makes the kernel refuse new connections at once instead of
  // queueing them unserved; the accept loop closes the descriptor when it ends.
  ::shutdown(listen_fd_, SHUT_RDWR);
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_.Get(), &one, sizeof(one));
}

void HttpServer::ClosePending() {
  for (const auto& p : pending_) ::close(p.fd);
  pending_.clear();
}

}  // namespace ow::service
