// Go's net.IP address classes, for raw 4- or 16-byte addresses (an IPv4-mapped IPv6 address
// counts as the IPv4 address it maps).
#pragma once

#include <cstdint>
#include <span>

namespace ow::netutil {

bool IsUnspecified(std::span<const uint8_t> ip);
bool IsLoopback(std::span<const uint8_t> ip);
// Neither unspecified, loopback, multicast, link-local unicast nor the IPv4 broadcast address.
bool IsGlobalUnicast(std::span<const uint8_t> ip);

}  // namespace ow::netutil
