// TCP listeners as the agent opens them: one socket per address, port reuse off.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"

namespace ow::netutil {

// Listens on "host:port" ("[v6]:port"; an empty host means every address). Errors read as
// Go's do: "listen tcp 0.0.0.0:7332: bind: address already in use"; a port beyond 65535
// is refused ("listen tcp: address 70000: invalid port").
Result<UniqueFd> Listen(const std::string& address);

// The port a listening socket is bound to.
int BoundPort(int fd);

}  // namespace ow::netutil
