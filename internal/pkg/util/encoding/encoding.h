// The self-describing record encoding of the relay (Go's gob wire format): the rank-0
// announcement and the remote-shell requests travel in it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/gob/gob.h"

namespace ow::util::encoding {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string Base64(std::span<const std::uint8_t> bytes);

// One fresh stream holding `value`: its type definitions, then the value.
template <class T>
Result<std::vector<std::uint8_t>> EncodeRecord(const T& value) {
  return lib::gob::Encode(value);
}

// The stream of EncodeRecord as base64 text.
template <class T>
Result<std::string> EncodeRecordBase64(const T& value) {
  auto bytes = EncodeRecord(value);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Base64(*bytes);
}

// Reads the first value of the stream `data` into `out`; fails on a stream cut short, a
// malformed one, or a value of another shape (then `out` is not to be used).
template <class T>
Result<> DecodeRecord(std::span<const std::uint8_t> data, T& out) {
  return lib::gob::Decode(data, out);
}

}  // namespace ow::util::encoding
