/*
 * Parses a signed decimal integer into 64 bits and words its errors like Go's strconv.Atoi. The
 * characters are checked before the conversion, so a failure reported by from_chars can only mean
 * overflow.
 */
#include "internal/app/vuzuvivoz/cli/cmd/container/atoi.h"

#include <charconv>
#include <string>

#include "lib/gocompat/gocompat.h"

namespace ow::cli::cmd::container {

Result<std::int64_t> Atoi(std::string_view s) {
  const auto fail = [s](const char* why) {
    return Fail("strconv.Atoi: parsing " + lib::gocompat::Quote(s) + ": " + why);
  };
  std::string_view digits = s;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid syntax");
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The negative side reaches one further: "-9223372036854775808" is accepted, the same digits
  // without the sign are out of range.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > limit) {
    return fail("value out of range");
  }
  // Negating while still unsigned wraps instead of overflowing, so a magnitude of 2^63 becomes
  // INT64_MIN.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace ow::cli::cmd::container
