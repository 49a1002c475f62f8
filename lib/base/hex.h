// Hexadecimal text of bytes: two lower-case digits a byte, the high half first (as Go's
// hex.EncodeToString writes digests, keys and identifiers).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ow {

inline constexpr char kHexDigits[] = "0123456789abcdef";

inline void AppendHex(std::string& out, std::span<const unsigned char> bytes) {
  for (const unsigned char b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
}

inline std::string HexEncode(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  AppendHex(out, bytes);
  return out;
}

inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

}  // namespace ow
