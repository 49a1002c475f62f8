// The agent sender: spans are encoded once, as they arrive, so the datagram size is known
// exactly; a batch goes out when the next span would not fit in one datagram.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "lib/base/unique_fd.h"
#include "lib/gocompat/gocompat.h"
#include "lib/tracing/sender.h"

namespace ow::lib::tracing {
namespace {

// Room for the message header, the Batch wrapper, the list header, seqNo and stats: at most
// 17 + 6 + 11 + 35 + 1 bytes, rounded up as the Go client does.
constexpr size_t kEmitBatchOverhead = 70;
// Used when the options give a zero or negative interval.
constexpr std::chrono::seconds kDefaultReconnectInterval{30};

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  bool operator==(const Address& o) const {
    // The lengths are compared first, so memcmp covers just the bytes in use, and an IPv4 address
    // cannot equal an IPv6 one, whose length differs.
    return length == o.length && std::memcmp(&storage, &o.storage, length) == 0;
  }
};

// Splits at the port's colon and strips IPv6 brackets: "[::1]:6831" gives "::1" and "6831". The
// port is not checked here; getaddrinfo judges it.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& host_port) {
  auto missing = [&] {
    return Fail(fmt::format("address {}: missing port in address", host_port));
  };
  if (host_port.starts_with("[")) {
    size_t close = host_port.find(']');
    if (close == std::string::npos) {
      return Fail(fmt::format("address {}: missing ']' in address", host_port));
    }
    // Catches "[::1]", where nothing follows the bracket, and "[::1]6831", where no colon does.
    if (close + 1 >= host_port.size() || host_port[close + 1] != ':') return missing();
    return std::pair{host_port.substr(1, close - 1), host_port.substr(close + 2)};
  }
  size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) return missing();
  // The first and last colon differ in "::1:6831", so an IPv6 address without brackets is refused
  // instead of being split at a guess.
  if (host_port.find(':') != colon) {
    return Fail(fmt::format("address {}: too many colons in address", host_port));
  }
  return std::pair{host_port.substr(0, colon), host_port.substr(colon + 1)};
}

// The first IPv4 address of the name, else the first address.
Result<Address> Resolve(const std::string& host_port) {
  auto parts = SplitHostPort(host_port);
  if (!parts) return Fail(parts.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const std::string& host = parts->first;
  // An empty host, as in ":6831", is passed as null, which without AI_PASSIVE means the loopback
  // address.
  int rc =
      ::getaddrinfo(host.empty() ? nullptr : host.c_str(), parts->second.c_str(), &hints, &list);
  if (rc != 0) {
    return Fail(fmt::format("cannot resolve agent address {}: {}", host_port, gai_strerror(rc)));
  }
  const addrinfo* chosen = list;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
  }
  Address address;
  // Copied out because freeaddrinfo releases the list that chosen points into.
  std::memcpy(&address.storage, chosen->ai_addr, chosen->ai_addrlen);
  address.length = chosen->ai_addrlen;
  ::freeaddrinfo(list);
  return address;
}

// Connecting a datagram socket sends nothing; it fixes the destination, so Send can call send
// without an address.
Result<UniqueFd> Connect(const Address& address, size_t send_buffer) {
  UniqueFd fd(::socket(address.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return Fail(fmt::format("socket: {}", gocompat::ErrnoText(errno)));
  int size = static_cast<int>(send_buffer);
  // A smaller kernel limit is not an error: the datagram size is ours to keep.
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) !=
      0) {
    return Fail(fmt::format("connect: {}", gocompat::ErrnoText(errno)));
  }
  return fd;
}

// Collects encoded spans and joins them into one datagram at Flush. No lock guards its state, so
// calls must not overlap.
class UdpSender : public Sender {
 public:
  UdpSender(const UdpSenderOptions& options, Process process)
      : options_(options),
        process_(EncodeProcessCompact(process)),
        reconnect_interval_(options.attempt_reconnect_interval > std::chrono::nanoseconds(0)
                                ? options.attempt_reconnect_interval
                                : std::chrono::nanoseconds(kDefaultReconnectInterval)) {
    // With a packet limit of 1000 and a process of 130 bytes, 200 are reserved and 800 remain for
    // spans. If the reserve reaches the limit the result is 0, not a wrapped subtraction, and
    // spans are then refused as too large.
    size_t reserved = kEmitBatchOverhead + process_.size();
    max_span_bytes_ = options.max_packet_size > reserved ? options.max_packet_size - reserved : 0;
  }

  // A failed first connection is an error just when reconnecting is disabled; otherwise Send tries
  // again.
  Result<> Open() {
    auto connected = ResolveAndConnect();
    if (!connected && options_.disable_attempt_reconnecting) return connected;
    return {};
  }

  SendResult Append(SpanData span, const ClientStats& stats) override {
    std::string encoded = EncodeSpanCompact(span);
    // Refused before the buffer is touched, so the spans already waiting are unaffected.
    if (encoded.size() > max_span_bytes_) {
      SendResult r;
      r.too_large = 1;
      r.error = Error("span is too large");
      return r;
    }
    // With room for 800 and 500 buffered, a span of 300 is added and the full batch leaves at
    // once; a span of 301 makes the 500 go first and starts the next batch.
    if (buffered_bytes_ + encoded.size() <= max_span_bytes_) {
      buffered_bytes_ += encoded.size();
      spans_.push_back(std::move(encoded));
      if (buffered_bytes_ < max_span_bytes_) return {};
      return Flush(stats);
    }
    // This span does not fit with the others: they go first.
    SendResult r = Flush(stats);
    // Assigned, not added, as Flush has just emptied the buffer. The result returned is that of
    // the earlier batch; this span is counted by a later Flush.
    buffered_bytes_ = encoded.size();
    spans_.push_back(std::move(encoded));
    return r;
  }

  SendResult Flush(const ClientStats& stats) override {
    SendResult r;
    if (spans_.empty()) return r;
    // Raised even if the send then fails, so the first batch has number 1 and a lost one leaves a
    // gap.
    ++seq_no_;
    std::string datagram = EncodeEmitBatch(process_, spans_, seq_no_, stats);
    // Counted before the clear. The buffer is emptied before the send, so a failed batch is
    // reported as failed and not retried.
    int n = static_cast<int>(spans_.size());
    spans_.clear();
    buffered_bytes_ = 0;
    if (auto sent = Send(datagram, n); !sent) {
      r.failed = n;
      r.error = sent.error();
    } else {
      r.sent = n;
    }
    return r;
  }

  // Drops the socket without sending; spans still buffered need a Flush beforehand.
  void Close() override { fd_.Reset(); }

 private:
  Result<> ResolveAndConnect() {
    // Set before the attempt, so while a socket exists a failed lookup also waits a full interval
    // before the next.
    last_resolve_ = std::chrono::steady_clock::now();
    auto address = Resolve(options_.host_port);
    if (!address) return Fail(address.error());
    // An unchanged address keeps the present socket.
    if (fd_.Get() >= 0 && *address == address_) return {};
    auto fd = Connect(*address, options_.max_packet_size);
    if (!fd)
      return Fail(
          Wrap(fmt::format("cannot connect to agent at {}", options_.host_port), fd.error()));
    // Replaced after the new connection succeeded, so an earlier failure leaves the old socket and
    // address in place.
    fd_ = std::move(*fd);
    address_ = *address;
    return {};
  }

  Result<> Send(const std::string& datagram, int spans) {
    // Looks the name up again when there is no socket or the interval has passed, so an agent that
    // moved to a new address is found.
    if (!options_.disable_attempt_reconnecting &&
        (fd_.Get() < 0 ||
         std::chrono::steady_clock::now() - last_resolve_ >= reconnect_interval_)) {
      // A failure keeps the connection we have, if any.
      (void)ResolveAndConnect();
    }
    if (fd_.Get() < 0) return Fail(fmt::format("no connection to agent at {}", options_.host_port));
    // The per-span limit rests on an estimated overhead; this checks the real size of the finished
    // datagram.
    if (datagram.size() > options_.max_packet_size) {
      return Fail(fmt::format("data does not fit within one UDP packet; size {}, max {}, spans {}",
                              datagram.size(), options_.max_packet_size, spans));
    }
    ssize_t n = ::send(fd_.Get(), datagram.data(), datagram.size(), 0);
    if (n < 0)
      return Fail(
          fmt::format("write to agent at {}: {}", options_.host_port, gocompat::ErrnoText(errno)));
    return {};
  }

  const UdpSenderOptions options_;
  // Encoded once in the constructor and reused in every batch, which also makes its size known for
  // the span limit.
  const std::string process_;
  const std::chrono::nanoseconds reconnect_interval_;
  size_t max_span_bytes_ = 0;
  std::vector<std::string> spans_;
  // Kept equal to the summed sizes of spans_; Append and Flush must change both together.
  size_t buffered_bytes_ = 0;
  int64_t seq_no_ = 0;
  UniqueFd fd_;
  Address address_;
  std::chrono::steady_clock::time_point last_resolve_;
};

}  // namespace

Result<std::unique_ptr<Sender>> NewUdpSender(const UdpSenderOptions& options, Process process) {
  auto sender = std::make_unique<UdpSender>(options, std::move(process));
  // Open runs apart from the constructor so that its failure can be returned as a Result.
  if (auto ok = sender->Open(); !ok) return Fail(ok.error());
  return std::unique_ptr<Sender>(std::move(sender));
}

}  // namespace ow::lib::tracing
