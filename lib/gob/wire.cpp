/*
 * Writes integers and byte strings in gob's compact form and reads them back. PutInt and PutBytes
 * both end in PutUint, and the Reader's Int, Bytes and Count start with Uint, so the unsigned form
 * has to match on both sides. A Reader moves pos_ forward as it reads and does not put it back
 * when a read fails; PeekUint keeps no position.
 */
#include "lib/gob/wire.h"

namespace ow::lib::gob::wire {
namespace {

constexpr std::string_view kBadUint = "gob: encoded unsigned integer out of range";
constexpr std::string_view kShort = "gob: unexpected end of message";

}  // namespace

std::int32_t BuiltinId(const detail::TypeInfo& type) {
  using detail::Kind;
  switch (type.kind) {
    case Kind::kBool:
      return kBool;
    case Kind::kInt:
      return kInt;
    case Kind::kUint:
      return kUint;
    case Kind::kBytes:
      return kBytes;
    case Kind::kString:
      return kString;
    default:
      return 0;
  }
}

// Below 128 the value itself; otherwise the negated count of the big-endian bytes that follow,
// without leading zero bytes.
void PutUint(std::vector<std::uint8_t>& b, std::uint64_t x) {
  if (x <= 0x7F) {
    b.push_back(static_cast<std::uint8_t>(x));
    return;
  }
  int n = 0;
  // 300 needs two bytes, so it goes out as FE 01 2C.
  for (std::uint64_t v = x; v != 0; v >>= 8) ++n;
  b.push_back(static_cast<std::uint8_t>(256 - n));
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

// The low bit says whether the other bits are complemented.
void PutInt(std::vector<std::uint8_t>& b, std::int64_t i) {
  // Complementing keeps small negative numbers short: 3 becomes 6, while -3 becomes 2 and then 5.
  // The shift is done unsigned, so it cannot overflow.
  std::uint64_t x =
      i < 0 ? (~static_cast<std::uint64_t>(i) << 1) | 1 : static_cast<std::uint64_t>(i) << 1;
  PutUint(b, x);
}

void PutBytes(std::vector<std::uint8_t>& b, std::string_view s) {
  PutUint(b, s.size());
  b.insert(b.end(), s.begin(), s.end());
}

Result<> Reader::Uint(std::uint64_t& out) {
  if (AtEnd()) return Fail(std::string(kShort));
  std::uint8_t first = data_[pos_++];
  if (first <= 0x7F) {
    out = first;
    return {};
  }
  std::size_t n = 256 - first;
  // Tested before Left(), so a bad first byte is reported as such even at the end of the message.
  if (n > 8) return Fail(std::string(kBadUint));
  if (n > Left()) return Fail(std::string(kShort));
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x = (x << 8) | data_[pos_++];
  out = x;
  return {};
}

Result<> Reader::Int(std::int64_t& out) {
  std::uint64_t x;
  if (auto r = Uint(x); !r) return r;
  out = (x & 1) != 0 ? static_cast<std::int64_t>(~(x >> 1)) : static_cast<std::int64_t>(x >> 1);
  return {};
}

Result<> Reader::Bytes(std::string_view& out) {
  std::uint64_t n;
  if (auto r = Uint(n); !r) return r;
  if (n > Left()) return Fail("gob: length " + std::to_string(n) + " exceeds the message");
  // A view into the message, not a copy: it is valid only as long as the bytes behind data_.
  out = std::string_view(reinterpret_cast<const char*>(data_.data() + pos_), n);
  pos_ += n;
  return {};
}

Result<> Reader::Count(std::size_t& out) {
  std::uint64_t n;
  if (auto r = Uint(n); !r) return r;
  if (n > Left()) return Fail("gob: element count " + std::to_string(n) + " exceeds the message");
  out = n;
  return {};
}

Result<std::size_t> PeekUint(std::span<const std::uint8_t> data, std::uint64_t& out) {
  if (data.empty()) return 0;
  std::uint8_t first = data[0];
  if (first <= 0x7F) {
    out = first;
    return 1;
  }
  std::size_t n = 256 - first;
  if (n > 8) return Fail(std::string(kBadUint));
  // The first byte counts too, hence n + 1. Until that many bytes are there, out stays unset.
  if (data.size() < n + 1) return 0;
  std::uint64_t x = 0;
  for (std::size_t i = 1; i <= n; ++i) x = (x << 8) | data[i];
  out = x;
  return n + 1;
}

}  // namespace ow::lib::gob::wire
