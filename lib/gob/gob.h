// Encoder and decoder of the Go gob wire format (encoding/gob), byte for byte as Go writes it,
// for the types of lib/gob/type.h.
//
// A stream is a sequence of messages, each its length and then its body. A body starts with a
// signed type identifier: negative for the description of that type, positive for a value of
// it. An encoder describes each type once per stream, before the first value that needs it;
// a decoder reads the descriptions and matches record fields by name, skipping fields it does
// not know and leaving fields that the stream lacks as they are.
//
// One-shot use (one stream per value, as for node metadata):
//   auto bytes = gob::Encode(meta);          // Result<std::vector<std::uint8_t>>
//   NodeMeta back;
//   auto ok = gob::Decode(*bytes, back);     // Result<>
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/gob/type.h"
#include "lib/base/error.h"

namespace ow::lib::gob {

// Error kinds of Decoder::Decode when the input ends.
// At the end of the input, with no part of a value read: Go's io.EOF.
inline constexpr std::string_view kEndOfStream = "gob.end-of-stream";
// The input ends inside a message, or after type descriptions without their value: Go's
// io.ErrUnexpectedEOF. Nothing of the unfinished message is consumed: more input may follow.
inline constexpr std::string_view kTruncated = "gob.truncated";

// Writes one stream. Not for concurrent use.
class Encoder {
 public:
  explicit Encoder(TypeRegistry& registry = TypeRegistry::Process()) : registry_(&registry) {}

  // Appends to `out` the messages carrying `value`: the descriptions of the types it needs that
  // this stream has not described yet, then the value. On failure `out` is left as it was.
  template <class T>
  Result<> Encode(const T& value, std::vector<std::uint8_t>& out) {
    return EncodeValue(detail::TypeOf<T>(), &value, out);
  }

  Result<> EncodeValue(const detail::TypeInfo& type, const void* value,
                       std::vector<std::uint8_t>& out);

 private:
  bool Sent(const detail::TypeInfo& type) const;
  void SendType(const detail::TypeInfo& type, std::vector<std::uint8_t>& out);

  TypeRegistry* registry_;
  std::unordered_set<const detail::TypeInfo*> sent_;
  std::vector<const detail::TypeInfo*> sending_;  // described within the current Encode call
};

// Reads one stream from the bytes appended to it. Not for concurrent use.
class Decoder {
 public:
  Decoder();
  explicit Decoder(std::span<const std::uint8_t> input);
  ~Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;

  // More bytes of the stream.
  void Append(std::span<const std::uint8_t> input);

  // Reads the next value into `out`: the type descriptions before it, then the value. Fields of
  // `out` that the value does not carry are left as they are, so `out` is normally fresh.
  // A failure inside a value leaves `out` partly filled; the stream can go on with the next
  // value. A failure to find the messages at all (a broken length) ends the stream for good.
  template <class T>
  Result<> Decode(T& out) {
    return DecodeValue(detail::TypeOf<T>(), &out);
  }

  Result<> DecodeValue(const detail::TypeInfo& type, void* out);

  // Bytes appended and not yet consumed.
  std::size_t Buffered() const { return input_.size() - pos_; }

 private:
  struct Wire;

  std::vector<std::uint8_t> input_;
  std::size_t pos_ = 0;
  bool pending_types_ = false;  // descriptions read whose value has not come yet
  std::optional<Error> broken_;
  std::unique_ptr<Wire> wire_;
};

// One fresh stream holding `value`: its type descriptions and the value.
template <class T>
Result<std::vector<std::uint8_t>> Encode(const T& value,
                                         TypeRegistry& registry = TypeRegistry::Process()) {
  std::vector<std::uint8_t> out;
  Encoder encoder(registry);
  if (auto r = encoder.Encode(value, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Reads the first value of the stream `data` into `out` with a fresh decoder.
template <class T>
Result<> Decode(std::span<const std::uint8_t> data, T& out) {
  Decoder decoder(data);
  return decoder.Decode(out);
}

template <class T>
Result<> Decode(std::string_view data, T& out) {
  return Decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                              data.size()),
                out);
}

}  // namespace ow::lib::gob
