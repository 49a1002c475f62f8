// The wrappers around messages: compound packets, CRC, LZW compression and label headers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/memberlist/messages.h"

namespace ow::lib::memberlist {

// CRC-32 (IEEE polynomial), as hash/crc32.ChecksumIEEE.
uint32_t Crc32(std::span<const uint8_t> data);

// [compoundMsg][count][count big-endian 16-bit lengths][messages]. At most 255 messages.
Bytes MakeCompoundMessage(std::span<const Bytes> msgs);
// As many compound messages as needed for any number of messages (255 per compound).
std::vector<Bytes> MakeCompoundMessages(std::span<const Bytes> msgs);

struct CompoundParts {
  int truncated = 0;  // parts announced but cut off
  std::vector<std::span<const uint8_t>> parts;
};
// `buf` is the compound message after its type byte.
Result<CompoundParts> DecodeCompoundMessage(std::span<const uint8_t> buf);

// [hasCrcMsg][CRC-32 of msg, big-endian][msg].
Bytes AddCrc(std::span<const uint8_t> msg);

// LZW as Go's compress/lzw writes it: least-significant-bit-first order, 8-bit literals, a clear
// code first and an end code last.
Bytes LzwCompress(std::span<const uint8_t> in);
// Fails on a stream without its end code, an invalid code, or output beyond `max_out` bytes.
Result<Bytes> LzwDecompress(std::span<const uint8_t> in, size_t max_out);

// The decompressor as a reader that unpacks only as far as it is read, so that a reader of a
// hostile stream refuses it before paying for the rest. Read fails as LzwDecompress does; bytes
// after the end code are never read.
class LzwReader final : public msgpack::Reader {
 public:
  LzwReader(std::span<const uint8_t> in, size_t max_out);
  Result<void> Read(uint8_t* dst, size_t n) override;
  size_t Left() const override;
  // Everything from here to the end code.
  Result<Bytes> ReadAll();

 private:
  static constexpr uint32_t kMaxWidth = 12;
  Result<void> DecodeSome();

  std::span<const uint8_t> in_;
  size_t max_out_;
  size_t pos_ = 0;
  uint32_t bits_ = 0;
  uint32_t nbits_ = 0;
  uint32_t width_ = 9;
  uint16_t hi_ = 257;
  uint16_t overflow_ = 1u << 9;
  uint16_t last_ = 0xffff;
  std::vector<uint8_t> suffix_;
  std::vector<uint16_t> prefix_;
  std::vector<uint8_t> output_;
  size_t start_ = 0;  // output_[start_, end_) is decoded and not read yet
  size_t end_ = 0;
  size_t produced_ = 0;
  size_t delivered_ = 0;
  bool done_ = false;
};

// Largest payload a compressed stream message may unpack to (far beyond any a peer sends).
inline constexpr size_t kMaxDecompressedBytes = 64u << 20;
// Largest payload a compressed packet may unpack to. A peer fills its packets up to its packet
// buffer size (at most 64 KiB) before compressing them.
inline constexpr size_t kMaxPacketPayloadBytes = 256u << 10;

// [compressMsg][msgpack {Algo: 0, Buf: LZW(msg)}].
Bytes CompressPayload(std::span<const uint8_t> msg);
// `body` is the compress message of a packet after its type byte.
Result<Bytes> DecompressPayload(std::span<const uint8_t> body);
// Fails for an algorithm other than LZW.
Result<void> CheckAlgorithm(const Compress& c);
Result<Bytes> DecompressBuffer(const Compress& c, size_t max_out = kMaxDecompressedBytes);

// Labels keep clusters that share a network apart: [hasLabelMsg][length][label] in front of every
// packet and at the start of every stream. An empty label adds nothing.
inline constexpr size_t kLabelMaxSize = 255;
Result<Bytes> AddLabelHeaderToPacket(std::span<const uint8_t> buf, std::string_view label);
struct LabeledPacket {
  std::span<const uint8_t> rest;
  std::string label;
};
Result<LabeledPacket> RemoveLabelHeaderFromPacket(std::span<const uint8_t> buf);
Result<Bytes> LabelStreamHeader(std::string_view label);
inline int LabelOverhead(std::string_view label) {
  return label.empty() ? 0 : 2 + static_cast<int>(label.size());
}

}  // namespace ow::lib::memberlist
