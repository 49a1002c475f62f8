// How an accept(2) failure bears on the listener: one connection's trouble or a passing
// shortage leave it good; anything else ends the accept loop. And how long a new connection
// keeps its place while it has said nothing yet.
#pragma once

#include <cerrno>
#include <chrono>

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

// A newly accepted connection that has not sent its first bytes yet is not closed to make
// room for a newer one before this long: a client a moment slow to speak (its thread not yet
// run again) is not dropped for a burst of connections behind it.
inline constexpr std::chrono::milliseconds kSpeakTime{250};

}  // namespace ow
