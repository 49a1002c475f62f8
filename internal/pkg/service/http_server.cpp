#include "internal/pkg/service/http_server.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "lib/gocompat/gocompat.h"

namespace ow::service {
namespace {

// What a request's slot holds once the router owes it an answer.
char kRequestStarted;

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

  static void Completed(void* cls, MHD_Connection* /*connection*/, void** req_cls,
                        MHD_RequestTerminationCode /*toe*/) {
    if (*req_cls == nullptr) return;
    *req_cls = nullptr;
    auto* self = static_cast<HttpServer*>(cls);
    std::lock_guard lock(self->mu_);
    if (--self->active_ == 0) self->cv_.notify_all();
  }
};

HttpServer::HttpServer(const HttpRouter& router) : router_(router) {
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

  unsigned int flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC;
  MHD_Daemon* daemon = nullptr;
  if (listen_fd >= 0) {
    daemon =
        MHD_start_daemon(flags, 0, nullptr, nullptr, &Hooks::Access, this, MHD_OPTION_LISTEN_SOCKET,
                         listen_fd, MHD_OPTION_NOTIFY_COMPLETED, &Hooks::Completed, this,
                         MHD_OPTION_CONNECTION_TIMEOUT, 0u, MHD_OPTION_END);
  } else {
    flags |= MHD_USE_NO_LISTEN_SOCKET;
    daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Hooks::Access, this,
                              MHD_OPTION_NOTIFY_COMPLETED, &Hooks::Completed, this,
                              MHD_OPTION_CONNECTION_TIMEOUT, 0u, MHD_OPTION_END);
  }
  if (daemon == nullptr) {
    // The listener copy is left open: whether the library closed it on its way out is not
    // known, and closing it twice could hit a descriptor opened meanwhile.
    const int err = errno;
    state_ = State::kClosed;
    ClosePending();
    cv_.notify_all();
    std::string text = "unable to start http server";
    if (err != 0) {
      text += ": ";
      text += lib::gocompat::ErrnoText(err);
    }
    return Fail(std::move(text));
  }
  daemon_ = daemon;
  listen_fd_ = listen_fd;
  state_ = State::kServing;
  for (auto& p : pending_) {
    // On failure the library has closed the socket; the other connections still count.
    MHD_add_connection(daemon_, p.fd, reinterpret_cast<const sockaddr*>(&p.peer), p.peer_len);
  }
  pending_.clear();

  cv_.wait(lock, [this] { return state_ == State::kClosed; });
  return Fail(ClosedError());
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
      if (MHD_add_connection(daemon_, fd, peer, peer_len) != MHD_YES) {
        const int err = errno;
        return Fail(std::string("unable to serve http connection: ") +
                    lib::gocompat::ErrnoText(err));
      }
      return {};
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
  lock.unlock();
  StopListening();
  lock.lock();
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
  const int fd = listen_fd_;
  lock.unlock();
  StopListening();
  if (cancel_first) cancel_base_();
  // Closes every connection and joins the connection threads.
  MHD_stop_daemon(daemon);
  if (fd >= 0) ::close(fd);
  cancel_base_();
  lock.lock();
  daemon_ = nullptr;
  listen_fd_ = -1;
  state_ = State::kClosed;
  ClosePending();
  cv_.notify_all();
}

void HttpServer::StopListening() {
  if (listen_fd_ < 0 || quiesced_) return;
  quiesced_ = true;
  // Taken back from the library, which would otherwise close it itself when it stops.
  MHD_quiesce_daemon(daemon_);
  // Shutting the socket down makes the kernel refuse new connections at once instead of
  // queueing them unserved; the descriptor stays open until the connection threads are gone.
  ::shutdown(listen_fd_, SHUT_RDWR);
}

void HttpServer::ClosePending() {
  for (const auto& p : pending_) ::close(p.fd);
  pending_.clear();
}

}  // namespace ow::service
