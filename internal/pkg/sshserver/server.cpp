#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "internal/pkg/logger/logger.h"
#include "internal/pkg/sshserver/authorized_keys.h"
#include "internal/pkg/sshserver/commands.h"
#include "internal/pkg/sshserver/libssh.h"
#include "internal/pkg/sshserver/limiter.h"
#include "internal/pkg/sshserver/sshserver.h"
#include "internal/pkg/sshserver/users.h"
#include "internal/pkg/sshserver/words.h"
#include "lib/base/thread.h"
#include "lib/base/unique_fd.h"
#include "lib/gocompat/gocompat.h"

namespace ow::sshserver {
namespace {

using lib::gocompat::ErrnoText;

constexpr char proto[] = "SSH-2.0-";
using Clock = std::chrono::steady_clock;

Error ServerClosed() { return Error(std::string(kErrServerClosed)).WithKind(kErrServerClosed); }

void Signal(int eventfd) {
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(eventfd, &one, sizeof(one));
}

// Public keys checked on one connection: a client's query for a key and its
// signed attempt with it are answered (and logged) once.
class KeyCache {
 public:
  std::optional<bool> Find(const std::string& user, const std::string& blob) const {
    for (const auto& e : entries_) {
      if (e.user == user && e.blob == blob) return e.ok;
    }
    return std::nullopt;
  }
  void Add(std::string user, std::string blob, bool ok) {
    if (entries_.size() >= 8) entries_.erase(entries_.begin());
    entries_.push_back({std::move(user), std::move(blob), ok});
  }

 private:
  struct Entry {
    std::string user, blob;
    bool ok;
  };
  std::vector<Entry> entries_;
};

// The key's wire form as base64 text, which identifies it.
std::string KeyText(ssh_key key) {
  char* b64 = nullptr;
  if (Ssh().ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return "";
  std::string out = std::string(Ssh().ssh_key_type_to_char(Ssh().ssh_key_type(key))) + " " + b64;
  Ssh().ssh_string_free_char(b64);
  return out;
}

int SocketPair(int fds[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }

}  // namespace

struct Server::Connection {
  // A copy of the client's socket for Close and the watchdog to shut down: the session closes
  // its own descriptor whenever it likes, so that number could name another file by then.
  UniqueFd fd;    // guarded by Server::mu_
  UniqueFd wake;  // eventfd: wakes the connection's loop
  // When the watchdog closes the connection: the handshake's end, then the login's, then
  // never. Guarded by Server::mu_.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::chrono::steady_clock::time_point login_deadline =
      std::chrono::steady_clock::time_point::max();
  std::atomic<bool> closing = false;
  std::atomic<bool> finished = false;
  std::jthread thread;
};

namespace {

class ConnectionLoop;

// One session channel and the relay between it and the handler's sockets.
struct Channel {
  ConnectionLoop* loop = nullptr;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  SessionRequest request;
  bool handled = false;  // exec or shell started the handler
  // Our ends of the handler's stdin, stdout and stderr sockets, and the handler's ends
  // until it starts.
  UniqueFd in, out, err;
  UniqueFd handler_in, handler_out, handler_err;
  bool in_watched = false, out_watched = false, err_watched = false;
  // Client input read from the library but not yet taken by the handler's socket, and the
  // bytes still in the library's buffer behind it.
  std::string carry;
  size_t pending = 0;
  bool input_broken = false;  // the handler closed its input: further input is dropped
  bool client_eof = false;
  bool remote_closed = false;
  std::thread handler;
  std::atomic<bool> handler_done = false;
  std::atomic<int> exit_status = 0;
  bool finished = false;
};

int Ignore(socket_t, int, void*) { return 0; }

int DrainWake(socket_t fd, int, void*) {
  uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(fd, &count, sizeof(count));
  return 0;
}

class ConnectionLoop {
 public:
  // `key_exchanged` and `authenticated` are told when the client has come so far.
  ConnectionLoop(const ServerConfig& config, std::atomic<bool>& closing, int wake,
                 std::string remote, std::function<void()> key_exchanged,
                 std::function<void()> authenticated)
      : config_(config),
        closing_(closing),
        wake_(wake),
        remote_(std::move(remote)),
        key_exchanged_(std::move(key_exchanged)),
        authenticated_(std::move(authenticated)),
        done_(::eventfd(0, EFD_CLOEXEC)) {}

  // Serves the connection on `session` (which owns the socket) until it ends.
  void Run(ssh_session session) {
    session_ = session;
    server_callbacks_.userdata = this;
    server_callbacks_.auth_pubkey_function = &ConnectionLoop::OnPublicKey;
    server_callbacks_.channel_open_request_session_function = &ConnectionLoop::OnChannelOpen;
    ssh_callbacks_init(&server_callbacks_);
    Ssh().ssh_set_server_callbacks(session_, &server_callbacks_);
    Ssh().ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PUBLICKEY);
    if (!done_ || Ssh().ssh_handle_key_exchange(session_) != SSH_OK) return;
    key_exchanged_();
    // From here everything runs from the event loop; nothing waits on the client.
    Ssh().ssh_set_blocking(session_, 0);
    event_ = Ssh().ssh_event_new();
    if (event_ == nullptr || Ssh().ssh_event_add_session(event_, session_) != SSH_OK ||
        Ssh().ssh_event_add_fd(event_, wake_, POLLIN, &DrainWake, nullptr) != SSH_OK) {
      End();
      return;
    }
    while (!closing_) {
      if (Ssh().ssh_event_dopoll(event_, -1) == SSH_ERROR) break;
      if (refused_offers_ >= kMaxAuthTries) break;
      Pump();
      if ((Ssh().ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) break;
      if (!Ssh().ssh_is_connected(session_)) break;
    }
    End();
  }

 private:
  static int OnPublicKey(ssh_session session, const char* user, ssh_key_struct* key,
                         char signature_state, void* userdata) {
    auto* self = static_cast<ConnectionLoop*>(userdata);
    if (signature_state != SSH_PUBLICKEY_STATE_NONE &&
        signature_state != SSH_PUBLICKEY_STATE_VALID) {
      return SSH_AUTH_DENIED;
    }
    // Past the bound nothing more is looked at; the loop ends the connection.
    if (self->refused_offers_ >= kMaxAuthTries) return SSH_AUTH_DENIED;
    const std::string name = user == nullptr ? "" : user;
    const std::string blob = KeyText(key);
    std::optional<bool> ok = self->keys_.Find(name, blob);
    if (!ok) {
      const char* banner = Ssh().ssh_get_clientbanner(session);
      ConnContext ctx{name, self->remote_, banner == nullptr ? "" : banner};
      ok = self->config_.public_key && self->config_.public_key(ctx, key);
      self->keys_.Add(name, blob, *ok);
    }
    if (*ok) self->user_ = name;
    if (!*ok) ++self->refused_offers_;
    // A query only asks whether the key would do; a valid signature with it logs the user in.
    if (*ok && signature_state == SSH_PUBLICKEY_STATE_VALID) self->authenticated_();
    return *ok ? SSH_AUTH_SUCCESS : SSH_AUTH_DENIED;
  }

  static ssh_channel OnChannelOpen(ssh_session session, void* userdata) {
    auto* self = static_cast<ConnectionLoop*>(userdata);
    auto c = std::make_unique<Channel>();
    int in[2], out[2], err[2];
    if (SocketPair(in) != 0) return nullptr;
    c->in.Reset(in[0]);
    c->handler_in.Reset(in[1]);
    if (SocketPair(out) != 0) return nullptr;
    c->out.Reset(out[0]);
    c->handler_out.Reset(out[1]);
    if (SocketPair(err) != 0) return nullptr;
    c->err.Reset(err[0]);
    c->handler_err.Reset(err[1]);
    c->ch = Ssh().ssh_channel_new(session);
    if (c->ch == nullptr) return nullptr;
    c->loop = self;
    c->request.user = self->user_;
    c->request.remote = self->remote_;
    auto& cb = c->callbacks;
    cb.userdata = c.get();
    cb.channel_data_function = &ConnectionLoop::OnData;
    cb.channel_eof_function = &ConnectionLoop::OnEof;
    cb.channel_close_function = &ConnectionLoop::OnClose;
    cb.channel_pty_request_function = &ConnectionLoop::OnPty;
    cb.channel_shell_request_function = &ConnectionLoop::OnShell;
    cb.channel_pty_window_change_function = &ConnectionLoop::OnWindowChange;
    cb.channel_exec_request_function = &ConnectionLoop::OnExec;
    cb.channel_env_request_function = &ConnectionLoop::OnEnv;
    cb.channel_subsystem_request_function = &ConnectionLoop::OnSubsystem;
    ssh_callbacks_init(&cb);
    if (Ssh().ssh_set_channel_callbacks(c->ch, &cb) != SSH_OK) {
      Ssh().ssh_channel_free(c->ch);
      return nullptr;
    }
    ssh_channel ch = c->ch;
    self->channels_.push_back(std::move(c));
    return ch;
  }

  // Client input goes straight to the handler's socket while nothing waits before it;
  // what the socket does not take stays in the library's buffer (holding the client's
  // window) until Pump moves it on.
  static int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                    void* userdata) {
    auto* c = static_cast<Channel*>(userdata);
    if (is_stderr || c->input_broken || !c->in) return static_cast<int>(len);
    if (!c->carry.empty() || c->pending > 0) {
      c->pending = len;
      return 0;
    }
    ssize_t n = ::send(c->in.Get(), data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        c->input_broken = true;
        return static_cast<int>(len);
      }
      n = 0;
    }
    c->pending = len - static_cast<size_t>(n);
    return static_cast<int>(n);
  }

  static void OnEof(ssh_session, ssh_channel, void* userdata) {
    static_cast<Channel*>(userdata)->client_eof = true;
  }

  static void OnClose(ssh_session, ssh_channel, void* userdata) {
    static_cast<Channel*>(userdata)->remote_closed = true;
  }

  static int OnPty(ssh_session, ssh_channel, const char*, int, int, int, int, void* userdata) {
    auto* c = static_cast<Channel*>(userdata);
    if (c->handled || c->request.pty) return -1;
    c->request.pty = true;
    return 0;
  }

  static int OnWindowChange(ssh_session, ssh_channel, int, int, int, int, void* userdata) {
    return static_cast<Channel*>(userdata)->request.pty ? 0 : -1;
  }

  static int OnEnv(ssh_session, ssh_channel, const char* name, const char* value, void* userdata) {
    auto* c = static_cast<Channel*>(userdata);
    if (c->handled) return 1;
    c->request.env.push_back(std::string(name == nullptr ? "" : name) + "=" +
                             (value == nullptr ? "" : value));
    return 0;
  }

  // No subsystem is served; the name is kept for the handler's message.
  static int OnSubsystem(ssh_session, ssh_channel, const char* name, void* userdata) {
    auto* c = static_cast<Channel*>(userdata);
    if (!c->handled) c->request.subsystem = name == nullptr ? "" : name;
    return 1;
  }

  static int OnShell(ssh_session, ssh_channel, void* userdata) {
    auto* c = static_cast<Channel*>(userdata);
    return c->loop->StartHandler(*c, "") ? 0 : 1;
  }

  static int OnExec(ssh_session, ssh_channel, const char* command, void* userdata) {
    auto* c = static_cast<Channel*>(userdata);
    return c->loop->StartHandler(*c, command == nullptr ? "" : command) ? 0 : 1;
  }

  // Runs the session handler once per channel, in a task of its own.
  bool StartHandler(Channel& c, std::string raw) {
    if (c.handled) return false;
    c.handled = true;
    SessionRequest request = c.request;
    request.command = SplitWords(raw);
    request.raw_command = std::move(raw);
    auto session =
        std::make_unique<Session>(std::move(request), std::move(c.handler_in),
                                  std::move(c.handler_out), std::move(c.handler_err), done_.Get());
    auto handler = TryStartThread([this, &c, s = std::move(session)]() mutable {
      try {
        if (config_.handler) config_.handler(*s);
        c.exit_status = s->ExitStatus();
      } catch (...) {
        c.exit_status = 1;
      }
      s.reset();  // closes the handler's sockets: its output ends
      c.handler_done = true;
      Signal(wake_);
    });
    if (!handler) {
      // The request is refused; the channel and the connection go on.
      logger::GetLogger().Error("SSH exec request refused", logger::String("remote", remote_),
                                logger::Err(handler.error()));
      return false;
    }
    c.handler = std::move(*handler);
    return true;
  }

  void Watch(int fd, bool& watched, bool want, short events) {
    if (fd < 0 || want == watched) return;
    if (want) {
      watched = Ssh().ssh_event_add_fd(event_, fd, events, &Ignore, nullptr) == SSH_OK;
    } else {
      Ssh().ssh_event_remove_fd(event_, fd);
      watched = false;
    }
  }

  void Close(UniqueFd& fd, bool& watched) {
    Watch(fd.Get(), watched, false, 0);
    fd.Reset();
  }

  void PumpInput(Channel& c) {
    char buf[16384];
    if (c.in && !c.input_broken) {
      for (;;) {
        if (!c.carry.empty()) {
          const ssize_t n =
              ::send(c.in.Get(), c.carry.data(), c.carry.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            c.input_broken = true;
            break;
          }
          c.carry.erase(0, static_cast<size_t>(n));
          continue;
        }
        if (c.pending == 0) break;
        // No more than the library holds: the read returns at once.
        const int k = Ssh().ssh_channel_read(
            c.ch, buf, static_cast<uint32_t>(std::min(c.pending, sizeof(buf))), 0);
        if (k <= 0) {
          c.pending = 0;
          break;
        }
        c.pending -= static_cast<size_t>(k);
        c.carry.assign(buf, static_cast<size_t>(k));
      }
    }
    if (c.input_broken || !c.in) {
      // Nobody reads the input any more: it is dropped, keeping the client's window open.
      c.carry.clear();
      while (c.pending > 0) {
        const int k = Ssh().ssh_channel_read(
            c.ch, buf, static_cast<uint32_t>(std::min(c.pending, sizeof(buf))), 0);
        if (k <= 0) {
          c.pending = 0;
          break;
        }
        c.pending -= static_cast<size_t>(k);
      }
      Close(c.in, c.in_watched);
      return;
    }
    if (c.client_eof && c.carry.empty() && c.pending == 0) {
      Close(c.in, c.in_watched);
      return;
    }
    Watch(c.in.Get(), c.in_watched, !c.carry.empty(), POLLOUT);
  }

  // Sends what the handler wrote, as far as the client's window allows.
  void PumpOutput(Channel& c, UniqueFd& fd, bool& watched, bool is_stderr) {
    if (!fd) return;
    char buf[32768];
    for (;;) {
      const uint32_t window = Ssh().ssh_channel_window_size(c.ch);
      if (window == 0) break;
      const ssize_t n = ::recv(fd.Get(), buf, std::min<size_t>(window, sizeof(buf)), MSG_DONTWAIT);
      if (n > 0) {
        const uint32_t len = static_cast<uint32_t>(n);
        const int w = is_stderr ? Ssh().ssh_channel_write_stderr(c.ch, buf, len)
                                : Ssh().ssh_channel_write(c.ch, buf, len);
        if (w == SSH_ERROR) {
          Close(fd, watched);
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      Close(fd, watched);  // the handler's output ended
      return;
    }
    // A full window waits for the client's adjustment, which wakes the loop.
    Watch(fd.Get(), watched, Ssh().ssh_channel_window_size(c.ch) > 0, POLLIN);
  }

  void PumpChannel(Channel& c) {
    if (c.finished) return;
    if (c.remote_closed) {
      Close(c.in, c.in_watched);
      Close(c.out, c.out_watched);
      Close(c.err, c.err_watched);
    } else {
      PumpInput(c);
      PumpOutput(c, c.out, c.out_watched, false);
      PumpOutput(c, c.err, c.err_watched, true);
    }
    if (c.handled && !c.handler_done) return;
    if (c.handled && (c.out || c.err)) return;  // output still on its way
    if (c.handler.joinable()) c.handler.join();
    if (!c.handled && !c.remote_closed) return;  // no request yet
    if (!c.remote_closed) {
      // All output is out: the exit status, then the channel's end.
      Ssh().ssh_channel_request_send_exit_status(c.ch, c.exit_status);
      Ssh().ssh_channel_send_eof(c.ch);
      Ssh().ssh_channel_close(c.ch);
    }
    c.finished = true;
  }

  void Pump() {
    // Channels opened meanwhile are appended; indexes stay valid.
    for (size_t i = 0; i < channels_.size(); ++i) PumpChannel(*channels_[i]);
    for (auto it = channels_.begin(); it != channels_.end();) {
      if ((*it)->finished) {
        Release(**it);
        it = channels_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Release(Channel& c) {
    Close(c.in, c.in_watched);
    Close(c.out, c.out_watched);
    Close(c.err, c.err_watched);
    Ssh().ssh_remove_channel_callbacks(c.ch, &c.callbacks);
    Ssh().ssh_channel_free(c.ch);
    c.ch = nullptr;
  }

  // The connection has ended (or the server closes): handlers see their streams end and
  // their programs killed, and are waited for.
  void End() {
    Signal(done_.Get());
    for (auto& c : channels_) {
      Close(c->in, c->in_watched);
      Close(c->out, c->out_watched);
      Close(c->err, c->err_watched);
    }
    for (auto& c : channels_) {
      if (c->handler.joinable()) c->handler.join();
    }
    if (event_ != nullptr) {
      Ssh().ssh_event_remove_fd(event_, wake_);
      Ssh().ssh_event_remove_session(event_, session_);
      Ssh().ssh_event_free(event_);
      event_ = nullptr;
    }
    for (auto& c : channels_) Ssh().ssh_remove_channel_callbacks(c->ch, &c->callbacks);
    if (Ssh().ssh_is_connected(session_)) Ssh().ssh_disconnect(session_);
    channels_.clear();
  }

  const ServerConfig& config_;
  std::atomic<bool>& closing_;
  const int wake_;
  const std::string remote_;
  const std::function<void()> key_exchanged_, authenticated_;
  UniqueFd done_;  // eventfd, readable once the connection has ended
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  ssh_server_callbacks_struct server_callbacks_{};
  KeyCache keys_;
  // Public keys refused on this connection; each may have cost a sudo run and a log line.
  static constexpr int kMaxAuthTries = 6;
  int refused_offers_ = 0;
  std::string user_;
  std::vector<std::unique_ptr<Channel>> channels_;
};

}  // namespace

void Server::KeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

Server::Server(ServerConfig config) : config_(std::move(config)) {}

Server::~Server() {
  (void)Close();
  if (bind_ != nullptr) Ssh().ssh_bind_free(bind_);
}

Result<void> Server::Serve(std::shared_ptr<lib::cmux::Listener> listener) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ServerClosed());
    if (listener_) return Fail("ssh: serving already");
    listener_ = listener;
  }
  // The key is made now; libssh is loaded for the first connection, which gets the key then.
  host_key_.reset(EVP_RSA_gen(2048));
  if (!host_key_) return Fail("ssh: unable to generate the host key");
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ServerClosed());
    auto watchdog =
        TryStartThread<std::jthread>([this](std::stop_token stop) { WatchDeadlines(stop); });
    if (!watchdog) return Fail(Wrap("ssh", watchdog.error()));
    watchdog_ = std::move(*watchdog);
  }
  for (;;) {
    auto accepted = listener->Accept();
    Reap(false);
    if (accepted && bind_ == nullptr) {
      if (auto r = MakeBind(); !r) return r;
    }
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ServerClosed());
    if (!accepted) return Fail(accepted.error());
    auto conn = std::make_unique<Connection>();
    conn->fd.Reset(::fcntl(accepted->Fd(), F_DUPFD_CLOEXEC, 0));
    conn->wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!conn->wake) continue;  // the connection closes
    Connection* c = conn.get();
    const std::string remote = accepted->RemoteAddr();
    auto thread = TryStartThread<std::jthread>(
        [this, c, socket = std::move(*accepted)](std::stop_token stop) mutable {
          RunConnection(*c, std::move(socket), stop);
          {
            // The descriptors go with the connection, not when the next one reaps it.
            std::lock_guard lock(mu_);
            c->wake.Reset();
          }
          c->finished = true;
        });
    if (!thread) {
      // The connection closes with the thread's arguments; the server goes on.
      logger::GetLogger().Error("SSH connection refused", logger::String("remote", remote),
                                logger::Err(thread.error()));
      continue;
    }
    c->thread = std::move(*thread);
    connections_.push_back(std::move(conn));
  }
}

Result<void> Server::MakeBind() {
  const auto& lib = LoadLibssh();
  if (!lib) return Fail(lib.error());
  // The host key passes to libssh as PEM text, wiped once read.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_secmem()), &BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), host_key_.get(), nullptr, nullptr, 0, nullptr,
                                       nullptr) != 1) {
    return Fail("ssh: unable to export the host key");
  }
  char* pem = nullptr;
  const long pem_len = BIO_get_mem_data(bio.get(), &pem);
  std::string text(pem, static_cast<size_t>(pem_len));
  ssh_key key = nullptr;
  const int imported =
      Ssh().ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key);
  OPENSSL_cleanse(text.data(), text.size());
  if (imported != SSH_OK) return Fail("ssh: unable to import the host key");
  host_key_.reset();  // libssh's copy is the one in use
  std::lock_guard lock(bind_mu_);
  bind_ = Ssh().ssh_bind_new();
  if (bind_ == nullptr) {
    Ssh().ssh_key_free(key);
    return Fail("ssh: unable to create the server");
  }
  bool no_config = false;
  // The bind owns the key from here.
  if (Ssh().ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK ||
      Ssh().ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BANNER, config_.version.c_str()) !=
          SSH_OK ||
      Ssh().ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no_config) != SSH_OK) {
    return Fail(std::string("ssh: ") + Ssh().ssh_get_error(bind_));
  }
  return {};
}

void Server::RunConnection(Connection& c, lib::cmux::Conn socket, std::stop_token stop) {
  auto forget_fd = [&] {
    std::lock_guard lock(mu_);
    c.fd.Reset();
  };
  if (config_.conn_callback) socket = config_.conn_callback(stop, std::move(socket));
  if (stop.stop_requested() || c.closing || socket.Fd() < 0) {
    forget_fd();
    return;
  }
  const std::string remote = socket.RemoteAddr();
  {
    // The client's time runs from here, not while it waited for its turn.
    std::lock_guard lock(mu_);
    const auto start = Clock::now();
    if (config_.login_grace_time.count() > 0) c.login_deadline = start + config_.login_grace_time;
    SetDeadline(c, config_.handshake_timeout.count() > 0
                       ? std::min(start + config_.handshake_timeout, c.login_deadline)
                       : c.login_deadline);
  }
  ssh_session session = Ssh().ssh_new();
  if (session == nullptr) {
    forget_fd();
    return;
  }
  UniqueFd fd(socket.Release());
  int rc;
  {
    std::lock_guard lock(bind_mu_);
    rc = Ssh().ssh_bind_accept_fd(bind_, session, fd.Get());
  }
  // A failed hand-over may or may not have left the socket with the session.
  if (rc == SSH_OK || Ssh().ssh_get_fd(session) == fd.Get()) (void)fd.Release();
  if (rc == SSH_OK) {
    ConnectionLoop loop(
        config_, c.closing, c.wake.Get(), remote,
        [&] {
          std::lock_guard lock(mu_);
          SetDeadline(c, c.login_deadline);
        },
        [&] {
          std::lock_guard lock(mu_);
          SetDeadline(c, Clock::time_point::max());
        });
    loop.Run(session);
  }
  forget_fd();
  Ssh().ssh_free(session);  // closes the socket it owns
}

void Server::SetDeadline(Connection& c, Clock::time_point deadline) {
  c.deadline = deadline;
  deadlines_moved_ = true;
  deadline_moved_.notify_one();
}

void Server::WatchDeadlines(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    // Looked at again within the hour even when no deadline is set.
    auto next = now + std::chrono::hours(1);
    for (auto& c : connections_) {
      if (c->deadline <= now) {
        // Ends the handshake or the login that waits on the client, as Close does.
        if (c->fd) ::shutdown(c->fd.Get(), SHUT_RDWR);
        c->deadline = Clock::time_point::max();
      } else {
        next = std::min(next, c->deadline);
      }
    }
    // Woken early when a deadline moves (one may have come nearer) and at a stop.
    deadline_moved_.wait_until(lock, stop, next,
                               [this] { return std::exchange(deadlines_moved_, false); });
  }
}

void Server::Reap(bool all) {
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->finished) {
        done.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) {
    if (c->thread.joinable()) c->thread.join();
  }
}

Result<void> Server::Close() {
  std::shared_ptr<lib::cmux::Listener> listener;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      listener = listener_;
    }
    for (auto& c : connections_) {
      c->closing = true;
      if (c->wake) Signal(c->wake.Get());
      // Ends a handshake or an authentication that waits on the client.
      if (c->fd) ::shutdown(c->fd.Get(), SHUT_RDWR);
      c->thread.request_stop();
    }
  }
  if (listener) listener->Close();
  Reap(true);
  watchdog_.request_stop();
  if (watchdog_.joinable()) watchdog_.join();
  return {};
}

Option WithHandshakeTimeout(std::chrono::milliseconds timeout) {
  return [timeout](ServerConfig& c) { c.handshake_timeout = timeout; };
}

Option WithLoginGraceTime(std::chrono::milliseconds timeout) {
  return [timeout](ServerConfig& c) { c.login_grace_time = timeout; };
}

Option WithConnLimiter(std::shared_ptr<Limiter> limiter) {
  return [limiter = std::move(limiter)](ServerConfig& c) {
    c.conn_callback = [limiter](std::stop_token stop, lib::cmux::Conn conn) {
      return connRateLimit(*limiter, std::move(stop), std::move(conn));
    };
  };
}

std::shared_ptr<Limiter> NewConnLimiter() {
  return std::make_shared<Limiter>(kConnRequestsPerMinute / 60.0, kConnBurst,
                                   kMaxWaitingConnections);
}

std::unique_ptr<Server> New(bool mountns, const std::vector<Option>& options) {
  ServerConfig config{"OrbweaveAgent", sessionHandler, getPublicKeyHandler(mountns), {}};
  WithConnLimiter(NewConnLimiter())(config);
  for (const auto& option : options) option(config);
  return std::make_unique<Server>(std::move(config));
}

lib::cmux::Matcher MatchProtocol() {
  return [](lib::cmux::Reader& r) {
    // Eight bytes on the stack: nothing to allocate or pool per connection.
    char buf[sizeof(proto) - 1];
    auto n = r.Read(buf);
    return n && *n == sizeof(buf) && std::memcmp(buf, proto, sizeof(buf)) == 0;
  };
}

PublicKeyHandler getPublicKeyHandler(bool mountns) {
  return [mountns](const ConnContext& ctx, ssh_key_struct* key) {
    bool authorized = false;
    std::optional<std::string> keys_path;
    std::optional<Error> error;
    auto home = authorizedUser(ctx.user, mountns);
    if (!home) {
      error = home.error();
    } else {
      const std::string path = *home + "/.ssh/authorized_keys";
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) {
        error = Error("open " + path + ": " + ErrnoText(errno));
      } else {
        keys_path = path;
        auto found = hasAuthorizedKey(fd.Get(), key);
        fd.Reset();
        if (found) {
          authorized = *found;
        } else {
          error = found.error();
        }
      }
    }
    std::vector<logger::Field> fields{
        logger::String("user", ctx.user), logger::String("remote", ctx.remote),
        logger::String("client", ctx.client_version), logger::Bool("authorized", authorized)};
    if (keys_path) fields.push_back(logger::String("authorized_keys", *keys_path));
    if (error) fields.push_back(logger::Err(*error));
    logger::GetLogger().Log(logger::Level::kInfo, "SSH server connection", fields);
    return authorized;
  };
}

lib::cmux::Conn connRateLimit(Limiter& limiter, std::stop_token stop, lib::cmux::Conn conn) {
  switch (limiter.Wait(conn.Fd(), stop)) {
    case Limiter::Admission::kGranted:
    case Limiter::Admission::kStopped:  // a failed wait lets the connection through
      return conn;
    case Limiter::Admission::kGone:
    case Limiter::Admission::kDisplaced:
      break;
  }
  return {};  // `conn` closes here
}

}  // namespace ow::sshserver
