/*
 * Sorts raw addresses into classes by their bytes. V4 first reduces 4-byte and IPv4-mapped input
 * to four bytes, so each class has an IPv4 rule and a 16-byte rule; input of another length
 * belongs to no class.
 */
#include "internal/pkg/netutil/ip.h"

#include <algorithm>

namespace ow::netutil {
namespace {

constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The four bytes of an IPv4 address, or empty for an IPv6 one.
std::span<const uint8_t> V4(std::span<const uint8_t> ip) {
  if (ip.size() == 4) return ip;
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kV4MappedPrefix)) {
    return ip.subspan(12);
  }
  return {};
}

// True for an empty span, so callers check the length first.
bool All(std::span<const uint8_t> bytes, uint8_t value) {
  return std::all_of(bytes.begin(), bytes.end(), [value](uint8_t b) { return b == value; });
}

}  // namespace

bool IsUnspecified(std::span<const uint8_t> ip) {
  if (auto v4 = V4(ip); !v4.empty()) return All(v4, 0);
  return ip.size() == 16 && All(ip, 0);
}

bool IsLoopback(std::span<const uint8_t> ip) {
  if (auto v4 = V4(ip); !v4.empty()) return v4[0] == 127;
  return ip.size() == 16 && All(ip.first(15), 0) && ip[15] == 1;
}

bool IsGlobalUnicast(std::span<const uint8_t> ip) {
  if (auto v4 = V4(ip); !v4.empty()) {
    return !All(v4, 0xff) && !All(v4, 0) && v4[0] != 127 &&  // broadcast, unspecified, loopback
           !(v4[0] >= 224 && v4[0] <= 239) &&                // multicast
           !(v4[0] == 169 && v4[1] == 254);                  // link-local
  }
  // The mask keeps the top two bits of the second byte, so fe80 to febf are link-local and fec0 is
  // not.
  return ip.size() == 16 && !All(ip, 0) && !IsLoopback(ip) &&  // unspecified, loopback
         ip[0] != 0xff &&                                      // multicast
         !(ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80);           // link-local
}

}  // namespace ow::netutil
