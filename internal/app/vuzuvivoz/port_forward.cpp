// ContainerPortForward: one TCP connection to a port on the container's loopback address,
// dialled from inside the network namespace the container's networks were set up in (a
// container without networks has none of its own to dial from), relayed to and from the client.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/app/vuzuvivoz/call_stream.h"
#include "internal/app/vuzuvivoz/streams.h"
#include "internal/pkg/logger/logger.h"
#include "lib/gocompat/gocompat.h"

namespace ow::vuzuvivoz {

namespace {

// Large reads: each message costs hand-offs to gRPC and back whatever its size; a message
// stays well under the 4 MiB a gRPC client takes by default.
constexpr size_t kForwardReadSize = 1 << 20;
// Chunks read ahead of the one being sent.
constexpr size_t kForwardAhead = 1;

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

// The chunks read from the connection on their way to the client, at most kForwardAhead
// waiting; their buffers come back for the next reads.
class Chunks {
 public:
  // A buffer for the next read.
  std::string Spare() {
    std::lock_guard lock(mu_);
    if (spare_.empty()) return {};
    std::string s = std::move(spare_.back());
    spare_.pop_back();
    return s;
  }
  // Waits while the queue is full; false once the sending side is gone.
  bool Put(std::string chunk) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || queue_.size() < kForwardAhead; });
    if (closed_) return false;
    queue_.push_back(std::move(chunk));
    cv_.notify_all();
    return true;
  }
  // The reading side's end, seen by Take once the chunks before it are taken.
  void End(Result<> result) {
    std::lock_guard lock(mu_);
    end_ = std::move(result);
    cv_.notify_all();
  }
  // The next chunk, or the reading side's end as an error (empty for the end of input).
  std::expected<std::string, Result<>> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !queue_.empty() || end_.has_value(); });
    if (queue_.empty()) return std::unexpected(std::move(*end_));
    std::string chunk = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_all();
    return chunk;
  }
  void Return(std::string buffer) {
    std::lock_guard lock(mu_);
    spare_.push_back(std::move(buffer));
  }
  // The sending side is gone: the reading side stops at its next chunk.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;
  std::optional<Result<>> end_;
  bool closed_ = false;
};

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

  // Reading the connection and sending to the client overlap: the next chunk is read while
  // gRPC sends the last one.
  Chunks chunks;
  std::thread from_container([&] {
    for (;;) {
      std::string chunk = chunks.Spare();
      ssize_t n = 0;
      do {
        chunk.resize_and_overwrite(kForwardReadSize, [&](char* p, size_t size) {
          n = ::read(conn.Get(), p, size);
          return n > 0 ? static_cast<size_t>(n) : 0;
        });
      } while (n < 0 && errno == EINTR);
      if (n == 0) return chunks.End({});
      if (n < 0) return chunks.End(Fail("read: " + Errno(errno)));
      if (!chunks.Put(std::move(chunk))) return;
    }
  });
  std::thread to_client([&] {
    gen::ContainerPortForwardResponse m;
    for (;;) {
      auto next = chunks.Take();
      if (!next) {
        chunks.Close();
        return finish(std::move(next.error()));
      }
      m.mutable_data()->swap(*next);
      auto r = stream.Send(m);
      m.mutable_data()->swap(*next);
      if (!r) {
        chunks.Close();
        return finish(Fail(std::move(r.error())));
      }
      chunks.Return(std::move(*next));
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
  from_container.join();
  to_container.Stop();
  log.Debug("ContainerPortForward stopped", logger::String("id", id), logger::Int("port", port));
  return out;
}

}  // namespace ow::vuzuvivoz
