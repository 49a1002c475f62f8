// Port forwarding: every TCP connection accepted on 127.0.0.1 at the local port is relayed
// through a ContainerPortForward stream of its own. One stream is always opened ahead of the
// next local client, so the agent's connection into the container is ready when it arrives.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "internal/app/vuzuvivoz/cli/cmd/container/atoi.h"
#include "internal/app/vuzuvivoz/cli/cmd/container/container.h"
#include "internal/app/vuzuvivoz/cli/cmd/container/stream_io.h"
#include "lib/base/unique_fd.h"

namespace ow::cli::cmd::container {
namespace {

using ForwardStream = grpc::ClientReaderWriterInterface<gen::ContainerPortForwardRequest,
                                                        gen::ContainerPortForwardResponse>;

constexpr std::size_t kCopyBuffer = 32 * 1024;

struct Stream {
  std::uint64_t key = 0;
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<ForwardStream> rw;
  std::atomic<int> tasks_left{2};
};

// A local connection; the descriptor closes when the last copy task lets go of it.
struct Conn {
  UniqueFd fd;
};

struct Event {
  enum Kind { kAccept, kResult, kHandoff } kind = kResult;
  Result<> result;
  UniqueFd handoff;  // a connection accepted for a stream that had finished meanwhile
};

// Unbuffered: Post returns once the main loop has taken the event.
class Mailbox {
 public:
  void Post(Event event) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(event));
    const std::uint64_t mine = ++posted_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return taken_ >= mine; });
  }
  Event Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty(); });
    Event event = std::move(queue_.front());
    queue_.pop_front();
    ++taken_;
    cv_.notify_all();
    return event;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_;
  std::uint64_t posted_ = 0, taken_ = 0;
};

// What a copy task finds for its stream.
struct Lookup {
  std::shared_ptr<Conn> conn;  // bound
  bool finished = false;       // cleaned up: end of input for reads, closed for writes
  bool bound_once = false;
  Result<> failure;  // accepting failed
};

class StreamListener {
 public:
  StreamListener(gen::VuzuvivozService::StubInterface* agent, std::string id,
                 std::uint32_t remote_port, std::string local_address, UniqueFd lis)
      : agent_(agent),
        id_(std::move(id)),
        remote_port_(remote_port),
        local_address_(std::move(local_address)),
        lis_(std::move(lis)) {}

  // Returns only with a failure.
  Result<> handleStreamConn() {
    if (auto r = OpenNext({}); !r) return r;
    while (true) {
      Event event = events_.Take();
      switch (event.kind) {
        case Event::kAccept:
          if (auto r = OpenNext({}); !r) return r;
          break;
        case Event::kResult:
          if (!event.result) return event.result;
          break;
        case Event::kHandoff:
          // The finished stream's place: one stream for this connection, one for the next.
          if (auto r = OpenNext(std::move(event.handoff)); !r) return r;
          if (auto r = OpenNext({}); !r) return r;
          break;
      }
    }
  }

 private:
  Result<std::shared_ptr<Stream>> newStream() {
    auto stream = std::make_shared<Stream>();
    stream->key = ++next_key_;
    stream->ctx = std::make_unique<grpc::ClientContext>();
    stream->rw = agent_->ContainerPortForward(stream->ctx.get());
    if (!stream->rw) return Fail("unable to open the port forward stream");
    gen::ContainerPortForwardRequest first;
    first.set_id(id_);
    first.set_port(remote_port_);
    // A stream the agent refused shows its cause at the first receive.
    stream->rw->Write(first);
    return stream;
  }

  Result<> OpenNext(UniqueFd prebound) {
    auto stream = newStream();
    if (!stream) return Fail(stream.error());
    if (prebound) {
      std::unique_lock lock(stream_mu_);
      Binding& binding = table_[(*stream)->key];
      binding.conn = std::make_shared<Conn>(Conn{std::move(prebound)});
      binding.bound_once = true;
    }
    std::thread([this, s = *stream] { LocalToRemote(s); }).detach();
    std::thread([this, s = *stream] { RemoteToLocal(s); }).detach();
    return {};
  }

  Lookup Find(std::uint64_t key) {
    std::shared_lock lock(stream_mu_);
    const auto it = table_.find(key);
    return it == table_.end() ? Lookup{} : Of(it->second);
  }

  bool Finished(std::uint64_t key) { return Find(key).finished; }

  // The local-to-remote task is the acceptor: when its stream finished before any client came,
  // it still accepts the next one and hands it to a fresh stream, so someone always accepts.
  Lookup getStreamConn(std::uint64_t key, bool acceptor) {
    if (!acceptor) {
      // The stream's own acceptor binds its connection. Waiting for the listener's lock
      // instead could mean waiting behind the next stream's acceptor, which holds it in
      // accept until another client comes.
      std::unique_lock lock(stream_mu_);
      bound_.wait(lock, [&] {
        const auto it = table_.find(key);
        return it != table_.end() && (it->second.conn || it->second.finished);
      });
      return Of(table_.at(key));
    }
    const auto settled = [](const Lookup& f) { return f.conn || (f.finished && f.bound_once); };
    if (Lookup found = Find(key); settled(found)) return found;
    std::unique_lock lis_lock(lis_mu_);
    if (Lookup found = Find(key); settled(found)) return found;
    int fd;
    do {
      fd = ::accept4(lis_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      Lookup failed;
      failed.failure =
          Fail("accept tcp " + local_address_ + ": " + lib::gocompat::ErrnoText(errno));
      return failed;
    }
    auto conn = std::make_shared<Conn>(Conn{UniqueFd(fd)});
    bool handoff = false;
    {
      std::unique_lock lock(stream_mu_);
      Binding& binding = table_[key];
      if (binding.finished) {
        handoff = true;
      } else {
        binding.conn = conn;
        binding.bound_once = true;
      }
    }
    bound_.notify_all();
    lis_lock.unlock();
    if (handoff) {
      Event event;
      event.kind = Event::kHandoff;
      event.handoff = std::move(conn->fd);
      events_.Post(std::move(event));
      Lookup finished;
      finished.finished = true;
      return finished;
    }
    events_.Post(Event{Event::kAccept, {}, {}});
    Lookup bound;
    bound.conn = conn;
    return bound;
  }

  void removeStreamConn(std::uint64_t key) {
    std::unique_lock lock(stream_mu_);
    Binding& binding = table_[key];
    if (binding.conn) {
      // Wakes the other task's read or write on it; the descriptor closes with the last user.
      ::shutdown(binding.conn->fd.Get(), SHUT_RDWR);
      binding.conn.reset();
    }
    binding.finished = true;
    bound_.notify_all();
  }

  void EndStream(const std::shared_ptr<Stream>& s, Result<> result) {
    events_.Post(Event{Event::kResult, std::move(result), {}});
    removeStreamConn(s->key);
    s->ctx->TryCancel();
    if (s->tasks_left.fetch_sub(1) == 1) {
      std::unique_lock lock(stream_mu_);
      table_.erase(s->key);
    }
  }

  void LocalToRemote(const std::shared_ptr<Stream>& s) {
    Result<> result;
    std::vector<char> buffer(kCopyBuffer);
    while (true) {
      Lookup found = getStreamConn(s->key, true);
      if (!found.failure) {
        result = found.failure;
        break;
      }
      if (found.finished) break;
      ssize_t n;
      do {
        n = ::read(found.conn->fd.Get(), buffer.data(), buffer.size());
      } while (n < 0 && errno == EINTR);
      if (n == 0) break;
      if (n < 0) {
        if (!Finished(s->key)) result = Fail("read tcp: " + lib::gocompat::ErrnoText(errno));
        break;
      }
      gen::ContainerPortForwardRequest request;
      request.set_data(buffer.data(), static_cast<std::size_t>(n));
      // An ended call: its cause comes from the receiving side.
      if (!s->rw->Write(request)) break;
    }
    EndStream(s, std::move(result));
  }

  void RemoteToLocal(const std::shared_ptr<Stream>& s) {
    Result<> result;
    bool received_all = true;
    gen::ContainerPortForwardResponse reply;
    while (s->rw->Read(&reply)) {
      if (reply.data().empty()) continue;
      Lookup found = getStreamConn(s->key, false);
      if (!found.failure) {
        result = found.failure;
        received_all = false;
        break;
      }
      if (found.finished) {
        received_all = false;
        break;
      }
      if (auto w = WriteAll(found.conn->fd.Get(), reply.data()); !w) {
        if (!Finished(s->key)) result = Fail("write tcp: " + w.error().Text());
        received_all = false;
        break;
      }
    }
    if (received_all) {
      const grpc::Status status = s->rw->Finish();
      if (!status.ok() && status.error_code() != grpc::StatusCode::CANCELLED) {
        result = Fail(client::StatusError(status));
      }
      EndStream(s, std::move(result));
      return;
    }
    EndStream(s, std::move(result));
    while (s->rw->Read(&reply)) {
    }
    (void)s->rw->Finish();
  }

  struct Binding {
    std::shared_ptr<Conn> conn;
    bool finished = false;
    bool bound_once = false;
  };

  static Lookup Of(const Binding& binding) {
    Lookup found;
    found.conn = binding.conn;
    found.finished = binding.finished;
    found.bound_once = binding.bound_once;
    return found;
  }

  gen::VuzuvivozService::StubInterface* agent_;
  const std::string id_;
  const std::uint32_t remote_port_;
  const std::string local_address_;
  UniqueFd lis_;
  std::uint64_t next_key_ = 0;  // main loop only
  std::mutex lis_mu_;           // before stream_mu_
  std::shared_mutex stream_mu_;
  std::condition_variable_any bound_;       // a binding got its connection or finished
  std::map<std::uint64_t, Binding> table_;  // no entry: not bound yet
  Mailbox events_;
};

// Listens on 127.0.0.1 at `port`, a number or a service name.
Result<UniqueFd> ListenLoopback(const std::string& port, const std::string& address) {
  const std::string prefix = "listen tcp " + address + ": ";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo("127.0.0.1", port.c_str(), &hints, &res); rc != 0) {
    return Fail(prefix + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(prefix + "socket: " + lib::gocompat::ErrnoText(errno));
  const int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd.Get(), res->ai_addr, res->ai_addrlen) != 0) {
    return Fail(prefix + "bind: " + lib::gocompat::ErrnoText(errno));
  }
  if (::listen(fd.Get(), SOMAXCONN) != 0) {
    return Fail(prefix + "listen: " + lib::gocompat::ErrnoText(errno));
  }
  return fd;
}

}  // namespace

Result<> runPortForward(const std::string& id, const std::string& pf) {
  auto agent = client::GetAgent();
  if (!agent) return Fail(agent.error());
  // A bare remote port listens on the same number.
  std::string local, remote = pf;
  if (const auto colon = pf.find(':'); colon != std::string::npos) {
    local = pf.substr(0, colon);
    remote = pf.substr(colon + 1);
  }
  auto remote_port = Atoi(remote);
  if (!remote_port) {
    return Fail("invalid remote port " + remote + ": " + remote_port.error().Text());
  }
  if (local.empty()) local = remote;
  const std::string address = "127.0.0.1:" + local;
  auto lis = ListenLoopback(local, address);
  if (!lis) return Fail(lis.error());
  // The relays run on until the process ends, so the listener is never freed.
  auto* listener = new StreamListener(*agent, id, static_cast<std::uint32_t>(*remote_port), address,
                                      std::move(*lis));
  return listener->handleStreamConn();
}

}  // namespace ow::cli::cmd::container
