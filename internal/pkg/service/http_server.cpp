#include "internal/pkg/service/http_server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "internal/pkg/service/libmicrohttpd.h"
#include "lib/gocompat/gocompat.h"

namespace ow::service {
namespace {

using Clock = std::chrono::steady_clock;

// How long a newcomer without a place waits for one before it is turned away.
constexpr std::chrono::milliseconds kRoomWait{250};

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

// What a connection not yet served has sent so far.
enum class Peeked { kNothing, kBytes, kGone };

Peeked Peek(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Peeked::kBytes;
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return Peeked::kGone;
  return Peeked::kNothing;
}

int ConnectionFd(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      Mhd().MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  return info == nullptr ? -1 : info->connect_fd;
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
  MHD_Response* r = Mhd().MHD_create_response_from_buffer(
      response.body.size(), const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  if (!response.content_type.empty()) {
    Mhd().MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, response.content_type.c_str());
  }
  for (const auto& [name, value] : response.headers) {
    Mhd().MHD_add_response_header(r, name.c_str(), value.c_str());
  }
  if (close) Mhd().MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result queued =
      Mhd().MHD_queue_response(connection, static_cast<unsigned int>(response.status), r);
  Mhd().MHD_destroy_response(r);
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
      if (Tracked* t = self->Find(connection)) {
        t->busy = true;
        t->answered = false;
      }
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
      Mhd().MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, &CollectQuery,
                                        &request.query);
      Mhd().MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &CollectHeader,
                                        &request.headers);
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
        // Idle from its answer on: the library's end-of-request call can come after the
        // client has read the answer and others have been served, which would make this
        // connection look newer than theirs.
        if (Tracked* t = self->Find(connection)) {
          t->idle_since = Clock::now();
          t->answered = true;
        }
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
    if (Tracked* t = self->Find(connection)) t->busy = false;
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
    return Fail(std::string("unable to serve http listener: ") + lib::gocompat::ErrnoText(err));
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
  // The server accepts on its own: every connection passes the same admission.
  WaitingRoomOptions o;
  // Silent ones and those in the library share one bound: a connection that speaks keeps
  // the place it had while waiting.
  o.size = static_cast<size_t>(max_connections_);
  o.deadline = std::chrono::seconds(idle_timeout_s_);
  // A place can be a moment late to come free: the library ends a request only after its
  // answer has left, and lets an evicted connection go on its own thread. A newcomer waits
  // that moment before it is turned away.
  o.hold_back = kRoomWait;
  o.held_by_owner = [this] {
    std::lock_guard lock(mu_);
    return conns_.size() - static_cast<size_t>(evicted_);
  };
  o.on_full = [this](bool may_wait) {
    std::lock_guard lock(mu_);
    return EvictIdle(may_wait);
  };
  // Out of descriptors with no silent one to give: one idle in the library is shut down.
  o.on_exhausted = [this] {
    std::lock_guard lock(mu_);
    EvictIdle();
  };
  o.on_ready = [this](WaitingConn w) { Take(std::move(w)); };
  auto room = WaitingRoom::New(listen_fd, std::move(o));
  if (!room) {
    if (listen_fd >= 0) ::close(listen_fd);
    state_ = State::kClosed;
    CloseIncoming();
    cv_.notify_all();
    return Fail("unable to start http server: " + room.error().Text());
  }
  room_ = std::move(*room);
  for (auto& w : incoming_) room_->Add(std::move(w));
  incoming_.clear();
  listen_fd_ = listen_fd;
  state_ = State::kServing;
  looping_ = true;
  lock.unlock();
  Result<void> looped = room_->Run();
  lock.lock();
  looping_ = false;
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  cv_.notify_all();
  if (!looped) {
    lock.unlock();
    Close();
    return Fail("http: " + looped.error().Text());
  }
  cv_.wait(lock, [this] { return state_ == State::kClosed; });
  // The library failed to load or start at a connection: this package has no logger to say so.
  if (!start_failure_) return start_failure_;
  return Fail(ClosedError());
}

Result<void> HttpServer::StartDaemon() {
  if (daemon_ != nullptr) return {};
  if (const auto& lib = LoadLibmicrohttpd(); !lib) return Fail(lib.error());
  // The library's own limit stays above ours, which counts connections until the library
  // has let them go: it never refuses a connection itself.
  const unsigned int library_limit = static_cast<unsigned int>(max_connections_) * 2 + 16;
  MHD_Daemon* daemon = Mhd().MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC |
          MHD_USE_NO_LISTEN_SOCKET,
      0, nullptr, nullptr, &Hooks::Access, this, MHD_OPTION_NOTIFY_COMPLETED, &Hooks::Completed,
      this, MHD_OPTION_NOTIFY_CONNECTION, &Hooks::Notify, this, MHD_OPTION_CONNECTION_LIMIT,
      library_limit, MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_s_, MHD_OPTION_END);
  if (daemon == nullptr) {
    const int err = errno;
    return Fail("unable to start http server: " + lib::gocompat::ErrnoText(err));
  }
  daemon_ = daemon;
  return {};
}

void HttpServer::Take(WaitingConn w) {
  // The client has gone without a request: it needs no thread to find that out.
  if (Peek(w.fd.Get()) == Peeked::kGone) return;
  const int fd = w.fd.Get();
  std::lock_guard lock(mu_);
  if (state_ != State::kServing && state_ != State::kStopping) return;
  // A descriptor number seen again means the library let its earlier connection go without
  // telling us (it failed to start it).
  if (auto it = conns_.find(fd); it != conns_.end()) {
    if (it->second.evicted) --evicted_;
    conns_.erase(it);
  }
  // Evicted connections not gone yet still fill the library's room: while they go, this one
  // waits its moment.
  if (conns_.size() >= static_cast<size_t>(max_connections_) * 2) {
    if (evicted_ > 0) room_->HoldBack(std::move(w));
    return;
  }
  // Started at the first connection it gets, so an agent never asked over HTTP never maps it.
  if (Result<void> started = StartDaemon(); !started) {
    if (start_failure_) start_failure_ = std::move(started);
    return;
  }
  // Its request is on its way: it is not idle (nor the one to give way) before its answer.
  Tracked& tracked = conns_[fd];
  tracked.idle_since = Clock::now();
  tracked.busy = true;
  // On failure the library has closed the socket.
  if (Mhd().MHD_add_connection(daemon_, w.fd.Release(), reinterpret_cast<const sockaddr*>(&w.peer),
                               w.peer_len) != MHD_YES) {
    conns_.erase(fd);
  }
}

bool HttpServer::EvictIdle(bool may_wait) {
  Tracked* oldest = nullptr;
  int oldest_fd = -1;
  std::optional<Clock::time_point> oldest_answered;
  for (auto& [fd, t] : conns_) {
    if (!t.started || t.evicted) continue;
    if (t.busy) {
      if (t.answered && (!oldest_answered || t.idle_since < *oldest_answered)) {
        oldest_answered = t.idle_since;
      }
      continue;
    }
    if (oldest == nullptr || t.idle_since < oldest->idle_since) {
      oldest = &t;
      oldest_fd = fd;
    }
  }
  if (oldest == nullptr) return false;
  // The library ends a request a moment after its answer has left: the connection that has
  // been idle longest may be one of those, and is the one to give way once it is ended.
  if (may_wait && oldest_answered && *oldest_answered < oldest->idle_since) return false;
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
  WaitingConn w;
  w.fd = UniqueFd(fd);
  w.since = Clock::now();
  if (peer == nullptr || peer_len == 0) {
    // The library keeps the client's address with the connection; ask the socket for it.
    w.peer_len = sizeof(w.peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&w.peer), &w.peer_len) != 0) w.peer_len = 0;
  } else if (peer_len <= sizeof(w.peer)) {
    std::memcpy(&w.peer, peer, peer_len);
    w.peer_len = peer_len;
  }
  std::unique_lock lock(mu_);
  switch (state_) {
    case State::kNew:
    case State::kServing:
      // A client gone without a word (a burst of them, say) takes no place in the queue
      // from those still there.
      if (Peek(fd) == Peeked::kGone) return {};
      if (state_ == State::kServing ? !room_->Add(std::move(w))
                                    : incoming_.size() >= static_cast<size_t>(max_connections_)) {
        // The serving thread is that far behind: this one is not kept.
        return Fail("unable to serve http connection: too many connections");
      }
      if (state_ == State::kNew) incoming_.push_back(std::move(w));
      return {};
    case State::kStopping:
    case State::kClosed:
      break;
  }
  return Fail(ClosedError());
}

Result<void> HttpServer::Shutdown() {
  std::unique_lock lock(mu_);
  switch (state_) {
    case State::kNew:
      state_ = State::kClosed;
      CloseIncoming();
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
      CloseIncoming();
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
  StopListening();
  // The serving thread hands nothing to the library from here.
  room_->Close();
  cv_.wait(lock, [this] { return !looping_; });
  // Read once the serving thread, which starts the daemon, has stopped.
  MHD_Daemon* daemon = daemon_;
  lock.unlock();
  if (cancel_first) cancel_base_();
  // Closes every connection and joins the connection threads.
  if (daemon != nullptr) Mhd().MHD_stop_daemon(daemon);
  cancel_base_();
  lock.lock();
  daemon_ = nullptr;
  conns_.clear();
  evicted_ = 0;
  state_ = State::kClosed;
  CloseIncoming();
  cv_.notify_all();
}

void HttpServer::StopListening() {
  if (quiesced_) return;
  quiesced_ = true;
  // Shutting the socket down makes the kernel refuse new connections at once instead of
  // queueing them unserved; the serving thread closes the descriptor when it ends.
  room_->SetAccepting(false);
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
}

void HttpServer::CloseIncoming() { incoming_.clear(); }

}  // namespace ow::service
