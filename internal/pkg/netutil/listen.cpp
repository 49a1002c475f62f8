/*
 * Opens a listening TCP socket from address text. Listen splits off the port, checks its range,
 * resolves the host and then creates, binds and listens on the first resolved address only; a
 * failure returns at once, with the descriptor and the address list released by their owners.
 * BoundPort reads the port back, which is needed after asking for port 0.
 */
#include "internal/pkg/netutil/listen.h"

#include "lib/gocompat/gocompat.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

namespace ow::netutil {
namespace {

using lib::gocompat::ErrnoText;

// A decimal port outside 0..65535 (the resolver would wrap it: 70000 binds 4464).
bool OutOfRange(std::string_view port) {
  bool negative = false;
  if (!port.empty() && (port.front() == '+' || port.front() == '-')) {
    negative = port.front() == '-';
    port.remove_prefix(1);
  }
  // An empty port or a lone sign is left to the resolver to judge.
  if (port.empty()) return false;
  unsigned long value = 0;
  for (const char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;  // a service name
    // The cap keeps a long run of digits from growing without limit, yet stays far above 65535.
    value = std::min(value * 10 + static_cast<unsigned long>(c - '0'), 1UL << 30);
  }
  return negative ? value != 0 : value > 65535;
}

}  // namespace

Result<UniqueFd> Listen(const std::string& address) {
  std::string host = address, port;
  // Splits at the last colon, so "[::1]:80" gives "[::1]" and "80"; without a colon the port stays
  // empty.
  if (auto colon = address.rfind(':'); colon != std::string::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (OutOfRange(port)) return Fail("listen tcp: address " + port + ": invalid port");
  const std::string prefix = "listen tcp " + address + ": ";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE makes a null host the wildcard address; AI_NUMERICSERV makes the resolver refuse
  // service names.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
      rc != 0) {
    return Fail(prefix + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  UniqueFd fd(socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(prefix + "socket: " + ErrnoText(errno));
  const int one = 1;
  // Quick restarts may rebind; sharing the port with another process stays refused.
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd.Get(), res->ai_addr, res->ai_addrlen) != 0) {
    return Fail(prefix + "bind: " + ErrnoText(errno));
  }
  if (listen(fd.Get(), SOMAXCONN) != 0) return Fail(prefix + "listen: " + ErrnoText(errno));
  return fd;
}

int BoundPort(int fd) {
  // Large enough for either family; a failed call or another family yields 0.
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

}  // namespace ow::netutil
