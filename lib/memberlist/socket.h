// Sockets for the member: addresses, the UDP socket, the TCP listener and stream connections.
// Every descriptor is close-on-exec and owned by an object; every wait also watches a
// Canceller, so that shutting the member down wakes whatever waits.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"
#include "lib/memberlist/msgpack.h"

namespace ow::lib::memberlist {

using Bytes = std::vector<uint8_t>;
using SteadyTime = std::chrono::steady_clock::time_point;

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  int Family() const { return ss.ss_family; }
  Bytes IP() const;  // 4 bytes for IPv4 (also for IPv4-mapped IPv6), 16 otherwise
  uint16_t Port() const;
  std::string ToString() const;  // "1.2.3.4:5", "[::1]:5"
};

// Go's net.SplitHostPort.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Go's net.JoinHostPort: brackets around a host that contains a colon.
std::string JoinHostPort(std::string_view host, uint16_t port);
// An IP literal: 4 bytes for IPv4, 16 for IPv6.
std::optional<Bytes> ParseIP(std::string_view s);
// Go's net.IP.String: dotted form for 4-byte and IPv4-mapped addresses.
std::string IPString(std::span<const uint8_t> ip);
// A socket address for an IP in the given socket family (an IPv4 address in an AF_INET6
// socket becomes IPv4-mapped; AF_UNSPEC: the address's own family).
std::optional<SockAddr> MakeSockAddr(std::span<const uint8_t> ip, uint16_t port, int family);
// The addresses of a host name. Two implementations, one linked into each program: the system
// resolver (lookup_system.cpp), or none for statically linked programs, which must not load
// the resolver's shared libraries (lookup_numeric.cpp).
Result<std::vector<Bytes>> LookupHost(std::string_view host);
// "host:port" with an IP literal or a name resolved by LookupHost.
Result<std::vector<SockAddr>> ResolveHostPort(std::string_view host, uint16_t port, int family);

// An eventfd that turns readable, for good, once Cancel() is called.
class Canceller {
 public:
  Canceller();
  void Cancel();
  bool Cancelled() const;
  int Get() const { return fd_.Get(); }

 private:
  UniqueFd fd_;
};

class TcpConn {
 public:
  TcpConn(UniqueFd fd, const Canceller* cancel);
  static Result<TcpConn> Dial(const SockAddr& to, SteadyTime deadline, const Canceller* cancel);

  void SetDeadline(SteadyTime deadline) { deadline_ = deadline; }
  Result<void> WriteAll(std::span<const uint8_t> data);
  // Up to n bytes; 0 at the end of the stream.
  Result<size_t> ReadSome(uint8_t* buf, size_t n);
  std::string Describe() const;  // "tcp local->remote"

 private:
  Result<void> Wait(short events, const char* op);

  UniqueFd fd_;
  const Canceller* cancel_;
  SteadyTime deadline_ = SteadyTime::max();
};

// Buffered reads from a stream, also as the msgpack decoder's source.
class ConnReader final : public msgpack::Reader {
 public:
  explicit ConnReader(TcpConn& conn) : conn_(conn) {}
  Result<void> Read(uint8_t* dst, size_t n) override;
  // The next byte, left in place; fails at the end of the stream with "EOF".
  Result<uint8_t> Peek();

 private:
  Result<void> Fill();

  TcpConn& conn_;
  Bytes buf_;
  size_t pos_ = 0;
};

class UdpSocket {
 public:
  UdpSocket() = default;
  static Result<UdpSocket> Bind(const SockAddr& addr);
  Result<void> SendTo(std::span<const uint8_t> data, const SockAddr& to) const;
  // Blocks until a packet arrives (true) or the canceller fires (false).
  Result<bool> Receive(Bytes& buf, size_t& n, SockAddr& from, const Canceller& cancel) const;
  int Family() const { return family_; }

 private:
  UniqueFd fd_;
  int family_ = AF_INET;
};

class TcpListener {
 public:
  TcpListener() = default;
  static Result<TcpListener> Listen(const SockAddr& addr);
  // Blocks until a connection arrives or the canceller fires (an empty descriptor).
  Result<UniqueFd> Accept(const Canceller& cancel) const;
  Result<SockAddr> LocalAddr() const;
  int Family() const { return family_; }
  int Fd() const { return fd_.Get(); }

 private:
  UniqueFd fd_;
  int family_ = AF_INET;
};

// The first private IPv4 address of an interface that is up, preferring the interface of the
// default route; empty when there is none.
std::string PrivateIP();

}  // namespace ow::lib::memberlist
