/*
 * Converts UUIDs between text and their 16 bytes. Parse strips an optional wrapper, checks the
 * length and the places of the hyphens, and only then decodes digits in pairs through HexValue.
 * String goes the other way and gives one form whichever spelling was read.
 */
#include "internal/pkg/iam/iamtypes/account.h"

#include <strings.h>

#include <span>

#include "lib/base/hex.h"

namespace ow::iam::iamtypes {
namespace {

// Gives -1 for a character that is no hexadecimal digit; Parse tests for it before the two halves
// are joined.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Uuid> Uuid::Parse(std::string_view text) {
  std::string_view s = text;
  if (s.size() == 36 + 9 && strncasecmp(s.data(), "urn:uuid:", 9) == 0) {
    s.remove_prefix(9);
  } else if (s.size() == 36 + 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  const bool hyphens = s.size() == 36;
  if (!hyphens && s.size() != 32) {
    return Fail("invalid UUID length: " + std::to_string(text.size()));
  }
  if (hyphens && (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')) {
    return Fail("invalid UUID format");
  }
  Uuid u;
  size_t pos = 0;
  for (auto& byte : u.bytes) {
    // Pairs start right after a hyphen, so the skip comes before the read. pos ends at 36 with
    // hyphens and at 32 without, which keeps s[pos + 1] inside the checked length.
    if (hyphens && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) ++pos;
    const int hi = HexValue(s[pos]), lo = HexValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid UUID format");
    byte = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

std::string Uuid::String() const {
  const std::span<const std::uint8_t> b(bytes);
  return HexEncode(b.first(4)) + '-' + HexEncode(b.subspan(4, 2)) + '-' +
         HexEncode(b.subspan(6, 2)) + '-' + HexEncode(b.subspan(8, 2)) + '-' +
         HexEncode(b.subspan(10));
}

}  // namespace ow::iam::iamtypes
