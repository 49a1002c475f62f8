// ContainerPortForward: one TCP connection to a port on the container's loopback address,
// dialled from inside the container's network namespace, relayed to and from the client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include "internal/app/vuzuvivoz/call_stream.h"
#include "internal/app/vuzuvivoz/service.h"
#include "internal/pkg/logger/logger.h"
#include "lib/gocompat/gocompat.h"

namespace ow::vuzuvivoz {

namespace {

constexpr size_t kForwardReadSize = 32768;

std::string Errno(int e) { return lib::gocompat::ErrnoText(e); }

// Connects to 127.0.0.1:`port` inside the network namespace `ns`. The work runs on a thread
// made for it alone, which goes back to the agent's namespace before it ends: no thread of a
// pool ever runs in a container's namespace.
Result<UniqueFd> DialInNamespace(int ns, uint16_t port) {
  std::optional<Result<UniqueFd>> out;
  std::thread([&] {
    UniqueFd host(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!host) {
      out.emplace(Fail("while opening the agent's network namespace: " + Errno(errno)));
      return;
    }
    if (::setns(ns, CLONE_NEWNET) != 0) {
      out.emplace(Fail("while entering in container network namespace: " + Errno(errno)));
      return;
    }
    const std::string what = "dial tcp 127.0.0.1:" + std::to_string(port) + ": ";
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
      out.emplace(Fail(what + "socket: " + Errno(errno)));
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int rc;
      do {
        rc = ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      } while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        out.emplace(Fail(what + "connect: " + Errno(errno)));
      } else {
        out.emplace(std::move(fd));
      }
    }
    // The thread ends right after, wherever it is.
    (void)::setns(host.Get(), CLONE_NEWNET);
  }).join();
  return std::move(*out);
}

Result<> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("write: " + Errno(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> Service::ContainerPortForward(
    api::ServerBidiStream<gen::ContainerPortForwardResponse, gen::ContainerPortForwardRequest>&
        stream) {
  const ContextPtr ctx = stream.Context();
  logger::Logger log = logger::GetLogger(*ctx);
  auto first = stream.Recv();
  if (!first) return Fail(std::move(first.error()));
  if (!container_refusal_.empty()) return Fail(container_refusal_);
  const std::string id = first->id();
  const uint32_t port = first->port();
  log.Debug("ContainerPortForward", logger::String("id", id), logger::Int("port", port));
  auto c = factory_->LoadContainer(id);
  if (!c) return Fail(std::move(c.error()));
  auto status = runtimeStatus(**c);
  if (!status) return Fail(std::move(status.error()));
  if (*status != "running") return Fail("container is not running (" + *status + ")");
  if (port == 0) {
    return Fail(api::StatusError(grpc::StatusCode::INVALID_ARGUMENT,
                                 "a port to forward to must be provided"));
  }
  if (port > 65535) {
    return Fail(api::StatusError(grpc::StatusCode::INVALID_ARGUMENT,
                                 "port " + std::to_string(port) + " is out of range 1-65535"));
  }

  // The namespace of the container's init process.
  const pid_t pid = process_manager_->GetContainerPid(id);
  if (pid == 0) return Fail("container is not running (stopped)");
  UniqueFd ns(::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
  if (!ns) {
    return Fail("container dial error: container namespace error: while opening /proc/" +
                std::to_string(pid) + "/ns/net: " + Errno(errno));
  }
  auto dialled = DialInNamespace(ns.Get(), static_cast<uint16_t>(port));
  ns.Reset();
  if (!dialled) return Fail("container dial error: " + dialled.error().Text());
  UniqueFd conn = std::move(*dialled);

  // The first direction to end decides the call; the other is ended by shutting the
  // connection down (the container side) or by the end of the call (the client side).
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<>> result;
  auto finish = [&](Result<> r) {
    std::lock_guard lock(mu);
    if (!result) result = std::move(r);
    cv.notify_all();
  };

  std::thread to_client([&] {
    std::string buffer(kForwardReadSize, '\0');
    for (;;) {
      ssize_t n = ::read(conn.Get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return finish({});
      if (n < 0) return finish(Fail("read: " + Errno(errno)));
      gen::ContainerPortForwardResponse m;
      m.set_data(buffer.data(), static_cast<size_t>(n));
      if (auto r = stream.Send(m); !r) return finish(Fail(std::move(r.error())));
    }
  });
  CallReader to_container(ctx, [&] {
    for (;;) {
      auto m = stream.Recv();
      if (!m) {
        if (IsClientEnd(m.error())) return finish({});
        return finish(Fail(std::move(m.error())));
      }
      if (auto r = WriteAll(conn.Get(), m->data()); !r) return finish(Fail(std::move(r.error())));
    }
  });

  Result<> out;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return result.has_value(); });
    out = std::move(*result);
  }
  // Both directions stop on the shut-down connection; a client still sending is released
  // by the end of its call.
  ::shutdown(conn.Get(), SHUT_RDWR);
  to_client.join();
  to_container.Finish(std::chrono::milliseconds(200));
  log.Debug("ContainerPortForward stopped", logger::String("id", id), logger::Int("port", port));
  return out;
}

}  // namespace ow::vuzuvivoz
