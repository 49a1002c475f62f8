/*
 * Puts type-tagged wrappers around encoded messages and takes them off again.
 * DecodeCompoundMessage and DecompressPayload expect the type byte already removed, while
 * RemoveLabelHeaderFromPacket tests it, since a label is optional. Compound parts and the rest of
 * a labelled packet are views into the caller's buffer, which must outlive them. LzwCompress and
 * LzwReader have to grow their code tables in step, as code widths are never sent: each side
 * derives them from the number of codes since the last clear code.
 */
#include "lib/memberlist/wire.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace ow::lib::memberlist {

namespace {

// Entry i is what eight shift steps make of byte i, lowest bit first, which suits the bit-reversed
// polynomial 0xedb88320. Crc32 then handles a byte with one lookup.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr auto kCrcTable = MakeCrcTable();

// Go peers of the 0.2 line compute the length table's size in 8-bit arithmetic, so a compound of
// 128 or more parts would be misread there.
constexpr size_t kMaxCompoundParts = 127;

}  // namespace

uint32_t Crc32(std::span<const uint8_t> data) {
  uint32_t c = 0xffffffffu;
  for (uint8_t b : data) c = kCrcTable[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// Needs at most 255 messages, each under 65536 bytes, since count and lengths are cut to 8 and 16
// bits. The messages "a" and "" give the type byte, 02, 0001, 0000, then 61.
Bytes MakeCompoundMessage(std::span<const Bytes> msgs) {
  Bytes out;
  size_t total = 2 + 2 * msgs.size();
  for (const Bytes& m : msgs) total += m.size();
  out.reserve(total);
  out.push_back(static_cast<uint8_t>(MessageType::kCompound));
  out.push_back(static_cast<uint8_t>(msgs.size()));
  for (const Bytes& m : msgs) {
    out.push_back(static_cast<uint8_t>(m.size() >> 8));
    out.push_back(static_cast<uint8_t>(m.size()));
  }
  for (const Bytes& m : msgs) out.insert(out.end(), m.begin(), m.end());
  return out;
}

std::vector<Bytes> MakeCompoundMessages(std::span<const Bytes> msgs) {
  std::vector<Bytes> out;
  // 300 messages make compounds of 127, 127 and 46; no messages make none.
  for (size_t i = 0; i < msgs.size(); i += kMaxCompoundParts) {
    out.push_back(
        MakeCompoundMessage(msgs.subspan(i, std::min(kMaxCompoundParts, msgs.size() - i))));
  }
  return out;
}

Result<CompoundParts> DecodeCompoundMessage(std::span<const uint8_t> buf) {
  if (buf.empty()) return Fail("missing compound length byte");
  size_t num_parts = buf[0];
  buf = buf.subspan(1);
  if (buf.size() < num_parts * 2) return Fail("truncated len slice");
  std::vector<size_t> lengths(num_parts);
  for (size_t i = 0; i < num_parts; ++i) {
    lengths[i] = (static_cast<size_t>(buf[2 * i]) << 8) | buf[2 * i + 1];
  }
  buf = buf.subspan(num_parts * 2);
  CompoundParts out;
  for (size_t i = 0; i < num_parts; ++i) {
    if (buf.size() < lengths[i]) {
      // With three parts announced and the second cut short, i is 1 and truncated is 2: the parts
      // after the cut count as lost too.
      out.truncated = static_cast<int>(num_parts - i);
      return out;
    }
    out.parts.push_back(buf.first(lengths[i]));
    buf = buf.subspan(lengths[i]);
  }
  return out;
}

Bytes AddCrc(std::span<const uint8_t> msg) {
  uint32_t crc = Crc32(msg);
  Bytes out;
  out.reserve(5 + msg.size());
  out.push_back(static_cast<uint8_t>(MessageType::kHasCrc));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(crc >> shift));
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

Bytes LzwCompress(std::span<const uint8_t> in) {
  constexpr uint32_t kLitWidth = 8;
  constexpr uint32_t kClear = 1u << kLitWidth;
  constexpr uint32_t kEof = kClear + 1;
  constexpr uint32_t kMaxCode = (1u << 12) - 1;
  constexpr uint32_t kTableSize = 4 * (1u << 12);
  constexpr uint32_t kTableMask = kTableSize - 1;

  Bytes out;
  out.reserve(in.size() / 2 + 8);
  uint32_t bits = 0;
  uint32_t nbits = 0;
  uint32_t width = kLitWidth + 1;
  uint32_t hi = kEof;
  uint32_t overflow = kClear << 1;
  // Open-addressed table from (prefix code << 8 | byte) to code, packed as key << 12 | code.
  std::vector<uint32_t> table(kTableSize, 0);

  auto write = [&](uint32_t code) {
    bits |= code << nbits;
    nbits += width;
    while (nbits >= 8) {
      out.push_back(static_cast<uint8_t>(bits));
      bits >>= 8;
      nbits -= 8;
    }
  };
  // Returns true when the code space ran out and the table was cleared.
  auto inc_hi = [&]() {
    // The reader widens its codes by the same count, so width must change at this very point: once
    // hi reaches 512, codes take 10 bits.
    ++hi;
    if (hi == overflow) {
      ++width;
      overflow <<= 1;
    }
    if (hi == kMaxCode) {
      // Goes out at the old width, before the reset: the reader is still reading 12-bit codes.
      write(kClear);
      width = kLitWidth + 1;
      hi = kEof;
      overflow = kClear << 1;
      std::fill(table.begin(), table.end(), 0);
      return true;
    }
    return false;
  };

  if (in.empty()) {
    write(kClear);
  } else {
    write(kClear);
    uint32_t code = in[0];
    // `code` stands for the longest string matched so far. For "aaa", the pair (97, 97) is new, so
    // 97 is written and the pair becomes 258; the third byte then matches it, and 258 is written
    // after the loop.
    for (size_t i = 1; i < in.size(); ++i) {
      uint32_t literal = in[i];
      uint32_t key = code << 8 | literal;
      uint32_t hash = ((key >> 12) ^ key) & kTableMask;
      bool found = false;
      // 0 marks an empty slot; no entry is 0, as the codes stored start at 258.
      for (uint32_t h = hash, t = table[hash]; t != 0;) {
        if (key == t >> 12) {
          code = t & kMaxCode;
          found = true;
          break;
        }
        h = (h + 1) & kTableMask;
        t = table[h];
      }
      if (found) continue;
      write(code);
      code = literal;
      // After a clear the pair must not be stored: its prefix may be a code of the old table, and
      // the reader defines nothing for the first code after a clear.
      if (inc_hi()) continue;
      while (table[hash] != 0) hash = (hash + 1) & kTableMask;
      table[hash] = (key << 12) | hi;
    }
    write(code);
    // The reader counts this code too, so the end code may need the next width, or follow a clear.
    inc_hi();
  }
  write(kEof);
  if (nbits > 0) out.push_back(static_cast<uint8_t>(bits));
  return out;
}

// Reads from `in` without copying it, so those bytes must outlive the reader. output_ is twice the
// flush size: decoded text collects from the bottom while strings are built backwards from the top
// end.
LzwReader::LzwReader(std::span<const uint8_t> in, size_t max_out)
    : in_(in),
      max_out_(max_out),
      suffix_(1u << kMaxWidth),
      prefix_(1u << kMaxWidth),
      output_(2u << kMaxWidth) {}

size_t LzwReader::Left() const { return max_out_ - delivered_; }

// On failure `dst` may already hold part of the data, but bytes decoded in the failing round are
// never handed out.
Result<void> LzwReader::Read(uint8_t* dst, size_t n) {
  while (n > 0) {
    if (start_ == end_) {
      if (done_) return Fail("unexpected EOF");
      if (auto ok = DecodeSome(); !ok) return ok;
      continue;
    }
    size_t take = std::min(n, end_ - start_);
    std::memcpy(dst, output_.data() + start_, take);
    start_ += take;
    delivered_ += take;
    dst += take;
    n -= take;
  }
  return {};
}

Result<Bytes> LzwReader::ReadAll() {
  Bytes out;
  for (;;) {
    out.insert(out.end(), output_.begin() + static_cast<ptrdiff_t>(start_),
               output_.begin() + static_cast<ptrdiff_t>(end_));
    delivered_ += end_ - start_;
    start_ = end_;
    if (done_) return out;
    if (auto ok = DecodeSome(); !ok) return std::unexpected(ok.error());
  }
}

// Go's lzw.decoder.decode: codes until half the output buffer is full or the stream ends. Each
// code adds at most one table entry's length (below 2^kMaxWidth) to the buffer.
Result<void> LzwReader::DecodeSome() {
  constexpr uint16_t kInvalidCode = 0xffff;
  constexpr uint16_t kClear = 256;
  constexpr uint16_t kEof = 257;
  constexpr size_t kFlushBuffer = 1u << kMaxWidth;

  start_ = end_ = 0;
  size_t o = 0;
  while (o < kFlushBuffer) {
    while (nbits_ < width_) {
      if (pos_ >= in_.size()) return Fail("unexpected EOF");
      bits_ |= static_cast<uint32_t>(in_[pos_++]) << nbits_;
      nbits_ += 8;
    }
    auto code = static_cast<uint16_t>(bits_ & ((1u << width_) - 1));
    bits_ >>= width_;
    nbits_ -= width_;

    size_t before = o;
    if (code < kClear) {
      output_[o++] = static_cast<uint8_t>(code);
      // While last_ is valid, a code also defines entry hi_: the previous code's string plus this
      // one's first byte.
      if (last_ != kInvalidCode) {
        suffix_[hi_] = static_cast<uint8_t>(code);
        prefix_[hi_] = last_;
      }
    } else if (code == kClear) {
      width_ = 9;
      hi_ = kEof;
      overflow_ = 1u << width_;
      last_ = kInvalidCode;
      continue;
    } else if (code == kEof) {
      done_ = true;
      break;
    } else if (code <= hi_) {
      // Following prefixes yields a string last byte first, so it is laid down from the buffer's
      // end and then moved to o.
      size_t i = output_.size() - 1;
      uint16_t c = code;
      // For 97 then 258, hi_ is 258 and last_ is 97: the first byte of "a" goes at the very end,
      // then "a" before it, giving "aa".
      if (code == hi_ && last_ != kInvalidCode) {
        // The code being defined right now: its string is last's string plus its first byte.
        c = last_;
        while (c >= kClear) c = prefix_[c];
        output_[i--] = static_cast<uint8_t>(c);
        c = last_;
      }
      while (c >= kClear) {
        output_[i--] = suffix_[c];
        c = prefix_[c];
      }
      output_[i] = static_cast<uint8_t>(c);
      size_t n = output_.size() - i;
      std::memmove(output_.data() + o, output_.data() + i, n);
      o += n;
      if (last_ != kInvalidCode) {
        suffix_[hi_] = static_cast<uint8_t>(c);
        prefix_[hi_] = last_;
      }
    } else {
      return Fail("lzw: invalid code");
    }
    produced_ += o - before;
    if (produced_ > max_out_) return Fail("lzw: output too large");
    last_ = code;
    ++hi_;
    if (hi_ >= overflow_) {
      if (width_ == kMaxWidth) {
        // All 12-bit codes are defined: an invalid last_ keeps the table as it is until a clear
        // code.
        last_ = kInvalidCode;
        --hi_;
      } else {
        ++width_;
        overflow_ = static_cast<uint16_t>(1u << width_);
      }
    }
  }
  end_ = o;
  return {};
}

Result<Bytes> LzwDecompress(std::span<const uint8_t> in, size_t max_out) {
  LzwReader r(in, max_out);
  return r.ReadAll();
}

Bytes CompressPayload(std::span<const uint8_t> msg) {
  Compress c;
  c.algo = 0;
  c.buf = LzwCompress(msg);
  return Encode(MessageType::kCompress, c);
}

Result<void> CheckAlgorithm(const Compress& c) {
  if (c.algo != 0) {
    return Fail("Cannot decompress unknown algorithm " + std::to_string(c.algo));
  }
  return {};
}

Result<Bytes> DecompressBuffer(const Compress& c, size_t max_out) {
  if (auto ok = CheckAlgorithm(c); !ok) return std::unexpected(ok.error());
  return LzwDecompress(c.buf, max_out);
}

Result<Bytes> DecompressPayload(std::span<const uint8_t> body) {
  auto c = Decode<Compress>(body);
  if (!c) return std::unexpected(c.error());
  return DecompressBuffer(*c, kMaxPacketPayloadBytes);
}

Result<Bytes> AddLabelHeaderToPacket(std::span<const uint8_t> buf, std::string_view label) {
  if (label.empty()) return Bytes(buf.begin(), buf.end());
  if (label.size() > kLabelMaxSize) return Fail("label \"" + std::string(label) + "\" is too long");
  Bytes out;
  out.reserve(2 + label.size() + buf.size());
  out.push_back(static_cast<uint8_t>(MessageType::kHasLabel));
  out.push_back(static_cast<uint8_t>(label.size()));
  out.insert(out.end(), label.begin(), label.end());
  out.insert(out.end(), buf.begin(), buf.end());
  return out;
}

Result<LabeledPacket> RemoveLabelHeaderFromPacket(std::span<const uint8_t> buf) {
  if (buf.empty() || buf[0] != static_cast<uint8_t>(MessageType::kHasLabel)) {
    return LabeledPacket{buf, ""};
  }
  // The shortest header has a type byte, a length and one label byte, so a two-byte packet counts
  // as truncated even when its length is 0.
  if (buf.size() < 3) return Fail("cannot decode label; packet has been truncated");
  size_t size = buf[1];
  if (size < 1) return Fail("label header cannot be empty when present");
  if (buf.size() < 2 + size) return Fail("cannot decode label; packet has been truncated");
  return LabeledPacket{buf.subspan(2 + size),
                       std::string(reinterpret_cast<const char*>(buf.data() + 2), size)};
}

Result<Bytes> LabelStreamHeader(std::string_view label) {
  return AddLabelHeaderToPacket({}, label);
}

}  // namespace ow::lib::memberlist
