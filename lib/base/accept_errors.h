// How an accept(2) failure bears on the listener: one connection's trouble or a passing
// shortage leave it good; anything else ends the accept loop.
#pragma once

#include <cerrno>

namespace ow {

// Failures that concern the one connection being accepted.
inline bool IsConnectionAcceptError(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Shortages of descriptors or memory: accepting again at once would only spin.
inline bool IsExhaustedAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace ow
