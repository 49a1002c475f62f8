/*
 * Wraps non-blocking sockets so that calls which appear to block can be ended by a deadline or a
 * Canceller. Reads, writes, receives and accepts try the system call first and poll only when it
 * reports EAGAIN. IP addresses are passed around as byte vectors, with IPv4-mapped IPv6 reduced to
 * 4 bytes, so a host compares equal whichever socket family saw it. ConnReader puts a buffer over
 * a TcpConn that it only refers to, so the connection must outlive the reader.
 */
#include "lib/memberlist/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/base/hex.h"
#include "lib/gocompat/gocompat.h"

namespace ow::lib::memberlist {

namespace {

using gocompat::ErrnoText;

Error OpError(std::string_view op, std::string_view where, std::string_view syscall, int err) {
  std::string s(op);
  s += " ";
  s += where;
  s += ": ";
  if (!syscall.empty()) {
    s += syscall;
    s += ": ";
  }
  s += ErrnoText(err);
  return Error(std::move(s));
}

// Turns an absolute deadline into poll's relative timeout. The unlimited deadline has to be tested
// first, or it would become the finite cap below.
int PollTimeoutMs(SteadyTime deadline) {
  if (deadline == SteadyTime::max()) return -1;
  // Rounding up matters: 0.3 ms left becomes 1, whereas rounding down would give 0 and report a
  // timeout early.
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // The cap keeps the value inside an int; it is about 12 days.
  return static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

std::string SockName(int fd, bool peer) {
  SockAddr a;
  // The length is an in/out argument: it must hold the buffer's capacity before the call and holds
  // the address size afterwards.
  a.len = sizeof(a.ss);
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a.ss), &a.len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&a.ss), &a.len);
  if (rc != 0) return "?";
  return a.ToString();
}

}  // namespace

Bytes SockAddr::IP() const {
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    const auto* p = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return Bytes(p, p + 4);
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    const auto* p = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return Bytes(p + 12, p + 16);
    return Bytes(p, p + 16);
  }
  return {};
}

uint16_t SockAddr::Port() const {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  }
  return 0;
}

// An address that was never filled in has no IP and port 0, so it prints as "<nil>:0".
std::string SockAddr::ToString() const { return JoinHostPort(IPString(IP()), Port()); }

// Splits at the last colon. "[::1]:80" has its closing bracket at 4 and the last colon at 5,
// giving "::1" and "80"; a bare "::1" is refused because the part before its last colon still
// holds a colon. The port is returned as text and not checked, so "host:" succeeds with an empty
// port.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto addr_err = [&](std::string_view why) {
    return Fail("address " + std::string(hostport) + ": " + std::string(why));
  };
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addr_err("missing port in address");
  std::string host;
  size_t j = 0;
  size_t k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addr_err("missing ']' in address");
    if (end + 1 == hostport.size()) return addr_err("missing port in address");
    // The bracket must be followed directly by the last colon. "[::1]:80:90" fails this with a
    // colon after the bracket, hence the too-many-colons answer.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addr_err("too many colons in address");
      return addr_err("missing port in address");
    }
    host = std::string(hostport.substr(1, end - 1));
    // The two scans below start past the brackets already matched, so only stray ones are
    // reported. Without brackets both scans cover the whole string.
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hostport.substr(0, i));
    if (host.find(':') != std::string::npos) return addr_err("too many colons in address");
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return addr_err("unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return addr_err("unexpected ']' in address");
  }
  return std::make_pair(std::move(host), std::string(hostport.substr(i + 1)));
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string s;
  if (host.find(':') != std::string_view::npos) {
    s = "[" + std::string(host) + "]";
  } else {
    s = std::string(host);
  }
  return s + ":" + std::to_string(port);
}

std::optional<Bytes> ParseIP(std::string_view s) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string str(s);
  in_addr a4{};
  if (inet_pton(AF_INET, str.c_str(), &a4) == 1) {
    const auto* p = reinterpret_cast<const uint8_t*>(&a4);
    return Bytes(p, p + 4);
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, str.c_str(), &a6) == 1) {
    const auto* p = reinterpret_cast<const uint8_t*>(&a6);
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return Bytes(p + 12, p + 16);
    return Bytes(p, p + 16);
  }
  return std::nullopt;
}

std::string IPString(std::span<const uint8_t> ip) {
  if (ip.empty()) return "<nil>";
  static constexpr uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::memcmp(ip.data(), kV4Prefix, 12) == 0) ip = ip.subspan(12);
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof(buf));
    return buf;
  }
  if (ip.size() == 16) {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof(buf));
    return buf;
  }
  // Any other length is shown as hex after a question mark, so malformed addresses from a peer can
  // still be logged.
  return "?" + HexEncode(ip);
}

std::optional<SockAddr> MakeSockAddr(std::span<const uint8_t> ip, uint16_t port, int family) {
  static constexpr uint8_t kV4Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Unwrapping comes before the family is chosen, so that a mapped address with AF_UNSPEC becomes
  // AF_INET.
  if (ip.size() == 16 && std::memcmp(ip.data(), kV4Prefix, 12) == 0) ip = ip.subspan(12);
  SockAddr a;
  if (family == AF_UNSPEC) family = ip.size() == 4 ? AF_INET : AF_INET6;
  if (ip.size() == 4 && family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.data(), 4);
    a.len = sizeof(sockaddr_in);
    return a;
  }
  // What reaches the end without a match is an IPv6 address for an AF_INET socket, an unsupported
  // family, or an IP that is neither 4 nor 16 bytes long.
  if (family == AF_INET6 && (ip.size() == 4 || ip.size() == 16)) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    auto* dst = reinterpret_cast<uint8_t*>(&in6->sin6_addr);
    if (ip.size() == 4) {
      std::memcpy(dst, kV4Prefix, 12);
      std::memcpy(dst + 12, ip.data(), 4);
    } else {
      std::memcpy(dst, ip.data(), 16);
    }
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

Result<std::vector<SockAddr>> ResolveHostPort(std::string_view host, uint16_t port, int family) {
  // A literal never reaches LookupHost, so numeric addresses work even in programs linked without
  // a resolver.
  if (auto ip = ParseIP(host)) {
    auto a = MakeSockAddr(*ip, port, family);
    if (!a) {
      return Fail("address " + JoinHostPort(host, port) + ": no suitable address for the socket");
    }
    return std::vector<SockAddr>{*a};
  }
  auto ips = LookupHost(host);
  if (!ips) return std::unexpected(std::move(ips.error()));
  std::vector<SockAddr> out;
  for (const Bytes& ip : *ips) {
    // Addresses that do not fit the socket family are dropped one by one; the call fails only when
    // none is left.
    if (auto a = MakeSockAddr(ip, port, family)) out.push_back(*a);
  }
  const std::string h(host);
  if (out.empty()) return Fail("lookup " + h + ": no suitable address");
  return out;
}

Canceller::Canceller() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Nothing here reads the eventfd, so its counter stays above zero and every later poll on it
// returns at once, for all waiters. Calling it again does no harm.
void Canceller::Cancel() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_.Get(), &one, sizeof(one));
}

bool Canceller::Cancelled() const {
  pollfd p{fd_.Get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

TcpConn::TcpConn(UniqueFd fd, const Canceller* cancel) : fd_(std::move(fd)), cancel_(cancel) {}

// Waits until the socket is ready, the canceller fires or the deadline passes. Cancellation is
// tested first, so it wins even when the socket is ready too. A socket error or hang-up also
// counts as ready, and the caller's next send or recv reports it.
Result<void> TcpConn::Wait(short events, const char* op) {
  for (;;) {
    pollfd p[2] = {{fd_.Get(), events, 0}, {cancel_ ? cancel_->Get() : -1, POLLIN, 0}};
    int rc = ::poll(p, cancel_ ? 2 : 1, PollTimeoutMs(deadline_));
    if (rc < 0) {
      // The timeout is worked out again from the absolute deadline, so signals do not lengthen the
      // wait.
      if (errno == EINTR) continue;
      return std::unexpected(OpError(op, Describe(), "", errno));
    }
    if (cancel_ && (p[1].revents & POLLIN)) {
      return Fail(std::string(op) + " " + Describe() + ": use of closed network connection");
    }
    if (rc == 0) return Fail(std::string(op) + " " + Describe() + ": i/o timeout");
    return {};
  }
}

// Starts a non-blocking connect and polls for its outcome. The deadline covers only the dial: the
// returned connection has none until SetDeadline is called.
Result<TcpConn> TcpConn::Dial(const SockAddr& to, SteadyTime deadline, const Canceller* cancel) {
  std::string where = "tcp " + to.ToString();
  UniqueFd fd(::socket(to.Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return std::unexpected(OpError("dial", where, "socket", errno));
  int rc = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to.ss), to.len);
  if (rc != 0 && errno != EINPROGRESS)
    return std::unexpected(OpError("dial", where, "connect", errno));
  if (rc != 0) {
    for (;;) {
      pollfd p[2] = {{fd.Get(), POLLOUT, 0}, {cancel ? cancel->Get() : -1, POLLIN, 0}};
      int prc = ::poll(p, cancel ? 2 : 1, PollTimeoutMs(deadline));
      if (prc < 0 && errno == EINTR) continue;
      if (prc < 0) return std::unexpected(OpError("dial", where, "poll", errno));
      if (cancel && (p[1].revents & POLLIN)) {
        return Fail("dial " + where + ": operation was canceled");
      }
      if (prc == 0) return Fail("dial " + where + ": i/o timeout");
      break;
    }
    // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof(err);
    getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(OpError("dial", where, "connect", err));
  }
  // Turns off Nagle's algorithm, so small messages are not held back waiting for acknowledgements.
  int one = 1;
  setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return TcpConn(std::move(fd), cancel);
}

std::string TcpConn::Describe() const {
  return "tcp " + SockName(fd_.Get(), false) + "->" + SockName(fd_.Get(), true);
}

// Loops over partial sends. On failure some of the data may already have gone out, so the stream
// cannot be resumed at a message boundary. The deadline is consulted only when the send buffer is
// full.
Result<void> TcpConn::WriteAll(std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    ssize_t n = ::send(fd_.Get(), data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto ok = Wait(POLLOUT, "write"); !ok) return ok;
      continue;
    }
    return std::unexpected(OpError("write", Describe(), "", errno));
  }
  return {};
}

// n must be above zero, since a read of 0 bytes would look like the end of the stream.
Result<size_t> TcpConn::ReadSome(uint8_t* buf, size_t n) {
  for (;;) {
    ssize_t got = ::recv(fd_.Get(), buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ok = Wait(POLLIN, "read"); !ok) return std::unexpected(ok.error());
      continue;
    }
    return std::unexpected(OpError("read", Describe(), "", errno));
  }
}

// Appends up to 4096 bytes. Both callers come here only when everything buffered has been
// consumed, so the buffer restarts from empty and does not grow.
Result<void> ConnReader::Fill() {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + 4096);
  auto n = conn_.ReadSome(buf_.data() + old, 4096);
  if (!n) {
    // Shrinking back removes the zero bytes that resize added, which would otherwise be taken for
    // received data.
    buf_.resize(old);
    return std::unexpected(n.error());
  }
  buf_.resize(old + *n);
  if (*n == 0) return Fail("EOF");
  return {};
}

// Delivers exactly n bytes or fails. With 100 bytes buffered and n = 5000, the 100 are copied,
// then the remaining 4900 are read directly; once fewer than 4096 are missing, the rest goes
// through the buffer.
Result<void> ConnReader::Read(uint8_t* dst, size_t n) {
  while (n > 0) {
    if (pos_ == buf_.size()) {
      if (n >= 4096) {
        // Large reads go straight to the destination.
        auto got = conn_.ReadSome(dst, n);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return Fail("unexpected EOF");
        dst += *got;
        n -= *got;
        continue;
      }
      if (auto ok = Fill(); !ok) {
        // An end inside a requested item is a cut-off stream, unlike the plain "EOF" that Peek
        // reports between items.
        return ok.error().Text() == "EOF" ? Fail("unexpected EOF") : ok;
      }
    }
    size_t take = std::min(n, buf_.size() - pos_);
    std::memcpy(dst, buf_.data() + pos_, take);
    pos_ += take;
    dst += take;
    n -= take;
  }
  return {};
}

Result<uint8_t> ConnReader::Peek() {
  if (pos_ == buf_.size()) {
    if (auto ok = Fill(); !ok) return std::unexpected(ok.error());
  }
  return buf_[pos_];
}

Result<UdpSocket> UdpSocket::Bind(const SockAddr& addr) {
  UdpSocket s;
  s.family_ = addr.Family();
  s.fd_.Reset(::socket(addr.Family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  std::string where = "udp " + addr.ToString();
  if (!s.fd_.Valid()) return std::unexpected(OpError("listen", where, "socket", errno));
  if (addr.Family() == AF_INET6) {
    // With IPV6_V6ONLY off, the IPv6 socket also takes IPv4 traffic as mapped addresses. It has to
    // be set before bind.
    int zero = 0;
    setsockopt(s.fd_.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  }
  if (::bind(s.fd_.Get(), reinterpret_cast<const sockaddr*>(&addr.ss), addr.len) != 0) {
    return std::unexpected(OpError("listen", where, "bind", errno));
  }
  // A large receive buffer rides out bursts; take the largest the system allows.
  for (int size = 2 * 1024 * 1024; size > 0; size /= 2) {
    if (setsockopt(s.fd_.Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) == 0) break;
  }
  return s;
}

// Takes no canceller: a full send buffer is polled for at most 100 ms at a time and the send
// retried.
Result<void> UdpSocket::SendTo(std::span<const uint8_t> data, const SockAddr& to) const {
  for (;;) {
    ssize_t n = ::sendto(fd_.Get(), data.data(), data.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to.ss), to.len);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd_.Get(), POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return std::unexpected(OpError("write", "udp " + to.ToString(), "", errno));
  }
}

Result<bool> UdpSocket::Receive(Bytes& buf, size_t& n, SockAddr& from,
                                const Canceller& cancel) const {
  for (;;) {
    // recvfrom overwrites the length, so the capacity is restored before each try.
    from.len = sizeof(from.ss);
    ssize_t got = ::recvfrom(fd_.Get(), buf.data(), buf.size(), 0,
                             reinterpret_cast<sockaddr*>(&from.ss), &from.len);
    if (got >= 0) {
      // buf keeps its size; only the first n bytes belong to this packet, and a longer datagram is
      // cut to buf.size().
      n = static_cast<size_t>(got);
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // Errors such as ICMP port-unreachable reports are per packet; keep listening.
      if (cancel.Cancelled()) return false;
      continue;
    }
    pollfd p[2] = {{fd_.Get(), POLLIN, 0}, {cancel.Get(), POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno != EINTR) return std::unexpected(OpError("read", "udp", "poll", errno));
    if (p[1].revents & POLLIN) return false;
  }
}

Result<TcpListener> TcpListener::Listen(const SockAddr& addr) {
  TcpListener l;
  l.family_ = addr.Family();
  std::string where = "tcp " + addr.ToString();
  l.fd_.Reset(::socket(addr.Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!l.fd_.Valid()) return std::unexpected(OpError("listen", where, "socket", errno));
  // Allows a restart to bind while connections of the previous run are still in TIME_WAIT.
  int one = 1;
  setsockopt(l.fd_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (addr.Family() == AF_INET6) {
    int zero = 0;
    setsockopt(l.fd_.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  }
  if (::bind(l.fd_.Get(), reinterpret_cast<const sockaddr*>(&addr.ss), addr.len) != 0) {
    return std::unexpected(OpError("listen", where, "bind", errno));
  }
  if (::listen(l.fd_.Get(), SOMAXCONN) != 0) {
    return std::unexpected(OpError("listen", where, "listen", errno));
  }
  return l;
}

Result<UniqueFd> TcpListener::Accept(const Canceller& cancel) const {
  for (;;) {
    // On Linux an accepted socket does not inherit these flags from the listener, so they are
    // asked for here.
    int fd = ::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return UniqueFd(fd);
    }
    // ECONNABORTED concerns one client that gave up before being accepted, not the listener.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(OpError("accept", "tcp", "", errno));
    }
    pollfd p[2] = {{fd_.Get(), POLLIN, 0}, {cancel.Get(), POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno != EINTR) return std::unexpected(OpError("accept", "tcp", "poll", errno));
    if (p[1].revents & POLLIN) return UniqueFd();
  }
}

// After listening on port 0, this is how the port chosen by the kernel is found.
Result<SockAddr> TcpListener::LocalAddr() const {
  SockAddr a;
  a.len = sizeof(a.ss);
  if (getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a.ss), &a.len) != 0) {
    return std::unexpected(OpError("getsockname", "tcp", "", errno));
  }
  return a;
}

std::string PrivateIP() {
  // The interface of the default route, from the kernel's IPv4 routing table.
  std::string default_if;
  {
    std::ifstream routes("/proc/net/route");
    std::string line;
    // Skips the column headings. In the rows, the second field is the destination in hex, and all
    // zeros marks the default route.
    std::getline(routes, line);
    while (std::getline(routes, line)) {
      std::istringstream fields(line);
      std::string iface, dest;
      fields >> iface >> dest;
      if (dest == "00000000") {
        default_if = iface;
        break;
      }
    }
  }
  // The masks cover ranges: 172.20 passes because 20 & 0xf0 is 16, while 172.32 does not; 100.100
  // passes because 100 & 0xc0 is 64, while 100.128 does not.
  auto is_private = [](const uint8_t* p) {
    return p[0] == 10 || (p[0] == 172 && (p[1] & 0xf0) == 16) || (p[0] == 192 && p[1] == 168) ||
           (p[0] == 100 && (p[1] & 0xc0) == 64);
  };
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string first;
  std::string on_default;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
    const auto* p = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    if (!is_private(p)) continue;
    std::string ip = IPString(std::span<const uint8_t>(p, 4));
    if (first.empty()) first = ip;
    // When the routing table could not be read, default_if is empty and the first private address
    // is used.
    if (on_default.empty() && default_if == ifa->ifa_name) on_default = ip;
  }
  freeifaddrs(list);
  return on_default.empty() ? first : on_default;
}

}  // namespace ow::lib::memberlist
