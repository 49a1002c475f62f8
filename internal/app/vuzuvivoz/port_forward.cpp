// ContainerPortForward: one TCP connection to a port on the container's loopback address,
// dialled from inside the network namespace the container's networks were set up in (a
// container without networks has none of its own to dial from), relayed to and from the client.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/app/vuzuvivoz/call_stream.h"
#include "internal/app/vuzuvivoz/streams.h"
#include "internal/pkg/logger/logger.h"
#include "lib/gocompat/gocompat.h"

namespace ow::vuzuvivoz {

namespace {

constexpr size_t kForwardReadSize = 32768;

std::string Errno(int e) { return lib::gocompat::ErrnoText(e); }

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

Result<void> Streams::ContainerPortForward(
    api::ServerBidiStream<gen::ContainerPortForwardResponse, gen::ContainerPortForwardRequest>&
        stream) {
  const ContextPtr ctx = stream.Context();
  logger::Logger log = logger::GetLogger(*ctx);
  auto first = stream.Recv();
  if (!first) return Fail(std::move(first.error()));
  const std::string id = first->id();
  const uint32_t port = first->port();
  log.Debug("ContainerPortForward", logger::String("id", id), logger::Int("port", port));
  auto c = factory_->LoadContainer(id);
  if (!c) return Fail(std::move(c.error()));
  auto status = runtimeStatus(**c);
  if (!status) return Fail(std::move(status.error()));
  if (*status != container::RuntimeStatus::kRunning) {
    return Fail("container is not running (" + std::string(container::StatusText(*status)) + ")");
  }
  if (port == 0) {
    return Fail(api::StatusError(grpc::StatusCode::INVALID_ARGUMENT,
                                 "a port to forward to must be provided"));
  }
  if (port > 65535) {
    return Fail(api::StatusError(grpc::StatusCode::INVALID_ARGUMENT,
                                 "port " + std::to_string(port) + " is out of range 1-65535"));
  }

  auto dialled = networks_->DialFromContainerNamespace(id, static_cast<uint16_t>(port));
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
  CallReader to_container([&] { stream.StopRecv(); },
                          [&] {
                            for (;;) {
                              auto m = stream.Recv();
                              if (!m) {
                                if (IsClientEnd(m.error())) return finish({});
                                return finish(Fail(std::move(m.error())));
                              }
                              if (auto r = WriteAll(conn.Get(), m->data()); !r) {
                                return finish(Fail(std::move(r.error())));
                              }
                            }
                          });

  Result<> out;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return result.has_value(); });
    out = std::move(*result);
  }
  // The container's side stops on the shut-down connection, the client's is stopped here:
  // the call ends whether or not the client still sends.
  ::shutdown(conn.Get(), SHUT_RDWR);
  to_client.join();
  to_container.Stop();
  log.Debug("ContainerPortForward stopped", logger::String("id", id), logger::Int("port", port));
  return out;
}

}  // namespace ow::vuzuvivoz
