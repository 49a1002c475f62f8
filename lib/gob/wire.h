// Pieces of the wire format shared by the encoder, the decoder and the type registry.
// Internal to lib/gob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "lib/gob/type.h"
#include "lib/base/error.h"

namespace ow::lib::gob::wire {

// Fixed type identifiers of Go's basic types.
inline constexpr std::int32_t kBool = 1;
inline constexpr std::int32_t kInt = 2;
inline constexpr std::int32_t kUint = 3;
inline constexpr std::int32_t kFloat = 4;
inline constexpr std::int32_t kBytes = 5;
inline constexpr std::int32_t kString = 6;
inline constexpr std::int32_t kComplex = 7;
inline constexpr std::int32_t kInterface = 8;
// Identifiers below this one are Go's own; a stream may describe only those above.
inline constexpr std::int32_t kFirstUserId = 64;

// Go refuses messages of this length and more (8 GiB on 64-bit machines).
inline constexpr std::uint64_t kTooBig = std::uint64_t{1} << 33;

// Field numbers of Go's own description records (wireType and the records within it).
namespace field {
inline constexpr int kArrayT = 0, kSliceT = 1, kStructT = 2, kMapT = 3, kGobEncoderT = 4,
                     kBinaryMarshalerT = 5, kTextMarshalerT = 6, kWireTypeCount = 7;
}  // namespace field

// The fixed identifier of a basic type, 0 for the types that need a description.
std::int32_t BuiltinId(const detail::TypeInfo& type);

void PutUint(std::vector<std::uint8_t>& b, std::uint64_t x);
void PutInt(std::vector<std::uint8_t>& b, std::int64_t i);
void PutBytes(std::vector<std::uint8_t>& b, std::string_view s);

// Reads the primitives of one message body, never past its end.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  Result<> Uint(std::uint64_t& out);
  Result<> Int(std::int64_t& out);
  // A byte count and that many bytes.
  Result<> Bytes(std::string_view& out);
  // An element count; each element takes at least one byte, so more than are left is garbage.
  Result<> Count(std::size_t& out);

  std::size_t Left() const { return data_.size() - pos_; }
  bool AtEnd() const { return pos_ == data_.size(); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Reads one unsigned integer at the start of `data` (a length prefix). Returns the bytes it
// takes, 0 when `data` ends first; fails when the first byte is not a valid start.
Result<std::size_t> PeekUint(std::span<const std::uint8_t> data, std::uint64_t& out);

}  // namespace ow::lib::gob::wire
