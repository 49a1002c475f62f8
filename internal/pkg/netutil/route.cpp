/*
 * Asks the kernel over a netlink socket how it would route to a destination and returns the
 * preferred source address of the first route in the answer. The destination becomes an Address,
 * from a literal or else through the resolver, and goes out in a single RTM_GETROUTE request. The
 * libnl callbacks OnRoute and OnError write what comes back into one Answer on the stack of
 * RouteGetSourceAddress, which then turns it into text or an error. All libnl calls go through the
 * table LoadLibnl fills, so its result is checked before the first use of Nl().
 */
#include "internal/pkg/netutil/route.h"

#include <arpa/inet.h>
#include "lib/base/shared_library.h"
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <optional>

#include "lib/gocompat/gocompat.h"

namespace ow::netutil {
namespace {

// libnl-3 is opened on the first route query: only a gossip member asks, once, at its start.
#define OW_LIBNL_FUNCTIONS(X) \
  X(nl_socket_alloc)          \
  X(nl_socket_free)           \
  X(nl_connect)               \
  X(nl_geterror)              \
  X(nl_socket_modify_cb)      \
  X(nl_socket_modify_err_cb)  \
  X(nl_send_auto)             \
  X(nl_recvmsgs_default)      \
  X(nlmsg_alloc_simple)       \
  X(nlmsg_free)               \
  X(nlmsg_append)             \
  X(nlmsg_hdr)                \
  X(nlmsg_data)               \
  X(nlmsg_parse)              \
  X(nla_put)                  \
  X(nla_data)

struct Libnl {
#define OW_LIBNL_MEMBER(name) decltype(&::name) name = nullptr;
  OW_LIBNL_FUNCTIONS(OW_LIBNL_MEMBER)
#undef OW_LIBNL_MEMBER
};

// The static is filled once, also with concurrent first callers, and keeps its outcome: a failed
// load is not tried again while the process lives.
const Result<Libnl>& LoadLibnl() {
  static const Result<Libnl> lib = LoadSharedLibrary<Libnl>(
      "libnl-3.so.200", "libnl-3", "", [](void* library, Libnl& l, const char*& missing) {
#define OW_LIBNL_BIND(name) BindFunction(library, #name, l.name, missing);
        OW_LIBNL_FUNCTIONS(OW_LIBNL_BIND)
#undef OW_LIBNL_BIND
      });
  return lib;
}

// Only after LoadLibnl succeeded.
const Libnl& Nl() { return *LoadLibnl(); }

// An IP address in network byte order, as inet_pton and the resolver deliver it; size (4 or 16)
// says how many of the bytes count.
struct Address {
  int family = AF_UNSPEC;
  unsigned char bytes[16] = {};
  size_t size = 0;
};

// An empty result is no error: the caller then takes the text for a host name.
std::optional<Address> ParseLiteral(const std::string& text) {
  Address a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
    a.size = 4;
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
    a.size = 16;
    return a;
  }
  return std::nullopt;
}

Result<Address> Lookup(const std::string& name) {
  addrinfo hints{};
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA) return Fail("lookup " + name + ": no such host");
    return Fail("lookup " + name + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
  // The resolver's order decides: the first IPv4 or IPv6 entry wins, and other families are
  // skipped.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    Address a;
    if (ai->ai_family == AF_INET) {
      a.family = AF_INET;
      a.size = 4;
      std::memcpy(a.bytes, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      return a;
    }
    if (ai->ai_family == AF_INET6) {
      a.family = AF_INET6;
      a.size = 16;
      std::memcpy(a.bytes, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      return a;
    }
  }
  return Fail("lookup " + name + ": no such host");
}

// What the answers to one route request leave behind.
struct Answer {
  int error = 0;  // errno from the kernel's error message
  int routes = 0;
  // Unset until a route arrives; an empty string when the first route names no preferred source,
  // which the caller returns as a success.
  std::optional<std::string> first_source;
};

int OnRoute(nl_msg* msg, void* arg) {
  auto* answer = static_cast<Answer*>(arg);
  nlmsghdr* header = Nl().nlmsg_hdr(msg);
  if (header->nlmsg_type != RTM_NEWROUTE) return NL_OK;
  auto* rtm = static_cast<rtmsg*>(Nl().nlmsg_data(header));
  // nlmsg_parse indexes by attribute type up to and including RTA_MAX, hence the extra slot;
  // attributes the message lacks stay null.
  nlattr* attrs[RTA_MAX + 1] = {};
  if (Nl().nlmsg_parse(header, sizeof(rtmsg), attrs, RTA_MAX, nullptr) < 0) return NL_OK;
  ++answer->routes;
  if (answer->routes == 1) {
    answer->first_source.emplace();
    if (nlattr* src = attrs[RTA_PREFSRC]) {
      char text[INET6_ADDRSTRLEN] = {};
      if (inet_ntop(rtm->rtm_family, Nl().nla_data(src), text, sizeof(text)) != nullptr) {
        answer->first_source = text;
      }
    }
  }
  return NL_OK;
}

int OnError(sockaddr_nl*, nlmsgerr* err, void* arg) {
  // The kernel sends the errno negated: -101 (ENETUNREACH) is stored as 101.
  static_cast<Answer*>(arg)->error = -err->error;
  return NL_STOP;
}

}  // namespace

Result<std::string> RouteGetSourceAddress(const std::string& destination) {
  Address address;
  if (auto literal = ParseLiteral(destination)) {
    address = *literal;
  } else {
    auto found = Lookup(destination);
    if (!found) {
      return Fail(Wrap("host lookup failed for " + destination, found.error()));
    }
    address = *found;
  }

  if (const auto& nl = LoadLibnl(); !nl) {
    return Fail("while getting netlink handle: " + nl.error().Text());
  }
  std::unique_ptr<nl_sock, decltype(&nl_socket_free)> sock(Nl().nl_socket_alloc(),
                                                           Nl().nl_socket_free);
  if (!sock) return Fail("while getting netlink handle: " + lib::gocompat::ErrnoText(ENOMEM));
  if (int rc = Nl().nl_connect(sock.get(), NETLINK_ROUTE); rc < 0) {
    return Fail(std::string("while getting netlink handle: ") + Nl().nl_geterror(rc));
  }
  auto route_error = [&](const std::string& cause) {
    return Fail("while getting route to destination " + destination + ": " + cause);
  };

  std::unique_ptr<nl_msg, decltype(&nlmsg_free)> msg(
      Nl().nlmsg_alloc_simple(RTM_GETROUTE, NLM_F_REQUEST), Nl().nlmsg_free);
  rtmsg rtm{};
  rtm.rtm_family = static_cast<unsigned char>(address.family);
  // The length is in bits, so the request is for one host: 4 bytes give 32, 16 bytes give 128.
  rtm.rtm_dst_len = static_cast<unsigned char>(address.size * 8);
  // The null test comes first, so a failed allocation never reaches the append calls; all three
  // failures are reported as out of memory.
  if (!msg || Nl().nlmsg_append(msg.get(), &rtm, sizeof(rtm), NLMSG_ALIGNTO) < 0 ||
      Nl().nla_put(msg.get(), RTA_DST, static_cast<int>(address.size), address.bytes) < 0) {
    return route_error(lib::gocompat::ErrnoText(ENOMEM));
  }
  // The callbacks hold a pointer to this object, so it has to live until the receive call below
  // has returned.
  Answer answer;
  Nl().nl_socket_modify_cb(sock.get(), NL_CB_VALID, NL_CB_CUSTOM, OnRoute, &answer);
  Nl().nl_socket_modify_err_cb(sock.get(), NL_CB_CUSTOM, OnError, &answer);
  if (int rc = Nl().nl_send_auto(sock.get(), msg.get()); rc < 0) {
    return route_error(Nl().nl_geterror(rc));
  }
  int rc = Nl().nl_recvmsgs_default(sock.get());
  // Tested before rc, so that the kernel's own errno is reported and not the code libnl makes of
  // it.
  if (answer.error != 0) return route_error(lib::gocompat::ErrnoText(answer.error));
  if (rc < 0) return route_error(Nl().nl_geterror(rc));
  if (answer.routes == 0 || !answer.first_source) {
    return Fail("could not determine source IP address to reach " + destination);
  }
  return *answer.first_source;
}

}  // namespace ow::netutil
