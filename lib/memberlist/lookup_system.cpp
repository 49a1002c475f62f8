/*
 * Resolves a host name through the system resolver into raw address bytes, 4 for IPv4 and 16 for
 * IPv6, in the order the resolver lists them.
 */
#include <netdb.h>
#include <sys/socket.h>

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "lib/memberlist/socket.h"

namespace ow::lib::memberlist {

Result<std::vector<Bytes>> LookupHost(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // getaddrinfo needs a terminated string, which a string_view does not promise.
  const std::string h(host);
  int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Fail("lookup " + h + ": " + gai_strerror(rc));
  std::vector<Bytes> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* p = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
      out.emplace_back(p, p + 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto* p = reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
      out.emplace_back(p, p + 16);
    }
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace ow::lib::memberlist
