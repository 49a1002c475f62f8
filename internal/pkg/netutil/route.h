// The local address the kernel's routing table picks to reach a destination.
#pragma once

#include <string>

#include "lib/base/error.h"

namespace ow::netutil {

// The preferred source address of the first route to `destination` (an IP address or a host
// name, of which the first resolved address counts), as text.
Result<std::string> RouteGetSourceAddress(const std::string& destination);

}  // namespace ow::netutil
