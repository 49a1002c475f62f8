// Unix stream socket helpers: a bounded connect to a path of any length.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"

namespace ow::socket {

// Connects to the socket at `path` without blocking past `timeout`: a listener whose
// queue is full (one that never accepts) fails with "dial unix <path>: i/o timeout".
// A path longer than a socket address holds is reached through its directory's
// descriptor (/proc/self/fd), never by changing the working directory. The connected
// socket is non-blocking.
Result<UniqueFd> Dial(const std::string& path, std::chrono::milliseconds timeout);

// Writes all of `data` or fails once `timeout` has passed.
Result<> WriteTimeout(int fd, std::string_view data, std::chrono::milliseconds timeout);

// What came with one message on a unix socket: the number of control messages and every
// descriptor passed in them (SCM_RIGHTS), close-on-exec, in order.
struct PassedFds {
  int control_messages = 0;
  std::vector<UniqueFd> fds;
};

// Receives one message (its bytes are dropped) and the descriptors passed with it; fails with
// the error text of recvmsg.
Result<PassedFds> ReceiveFds(int conn);

}  // namespace ow::socket
