/*
 * Pins the wire format to fixed bytes and checks that what one function wraps its counterpart
 * unwraps. Hex and FromHex let expected encodings stand as text, and Body strips the type byte
 * before decoding. Size limits are tried from both sides, with the largest accepted input and one
 * byte more, and cut or contradictory input must give an error or, for a compound, a truncation
 * count. Random data comes from fixed seeds, so a failure repeats.
 */
#include "lib/memberlist/wire.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lib/memberlist/messages.h"

namespace ow::lib::memberlist {
namespace {

std::string Hex(std::span<const uint8_t> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

Bytes FromHex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Decodes a whole encoded message (type byte and body).
template <class M>
Result<M> Body(const Bytes& encoded) {
  // Drops the type byte without checking it; the caller's M decides how the rest is read.
  return Decode<M>(std::span<const uint8_t>(encoded).subspan(1));
}

// Encodings written by the Go peer (github.com/hashicorp/memberlist with go-msgpack's default
// handle): map keys sorted, text and bytes in the raw family, nil for nil slices.
TEST(Messages, EncodeAsTheGoPeerDoes) {
  Bytes vsn{1, 5, 2, 0, 0, 0};
  EXPECT_EQ(Hex(Encode(MessageType::kPing, Ping{7, "node-a", {}, 0, ""})),
            "0082a44e6f6465a66e6f64652d61a55365714e6f07");
  // 128 is the first value past msgpack's single-byte integers, while 300 and 70000 need 16 and 32
  // bits, so the expected bytes also pin the choice of integer width.
  EXPECT_EQ(Hex(Encode(MessageType::kAckResp, AckResp{128, {}})),
            "0282a75061796c6f6164c0a55365714e6fcc80");
  EXPECT_EQ(Hex(Encode(MessageType::kSuspect, Suspect{70000, "x", "y"})),
            "0383a446726f6da179ab496e6361726e6174696f6ece00011170a44e6f6465a178");
  EXPECT_EQ(Hex(Encode(MessageType::kAlive, Alive{1, "n", {1, 2, 3, 4}, 1, {}, vsn})),
            "0486a441646472a401020304ab496e6361726e6174696f6e01a44d657461c0a44e6f6465a16ea4506f72"
            "7401a356736ea6010502000000");
  EXPECT_EQ(Hex(Encode(MessageType::kDead, Dead{9, "gone", "gone"})),
            "0583a446726f6da4676f6e65ab496e6361726e6174696f6e09a44e6f6465a4676f6e65");
  EXPECT_EQ(Hex(Encode(MessageType::kPushPull, PushPullHeader{300, 70000, true})),
            "0683a44a6f696ec3a54e6f646573cd012cac5573657253746174654c656ece00011170");
  EXPECT_EQ(Hex(Encode(MessageType::kUser, UserMsgHeader{5})), "0881aa557365724d73674c656e05");
  EXPECT_EQ(Hex(Encode(MessageType::kNackResp, NackResp{5})), "0b81a55365714e6f05");
  EXPECT_EQ(Hex(Encode(MessageType::kErr, ErrResp{"boom"})), "0d81a54572726f72a4626f6f6d");
  EXPECT_EQ(Hex(CompressPayload(Str("hello hello hello"))),
            "0982a4416c676f00a3427566af00d19461c3e60d0881040d222c1810");
}

TEST(Messages, RoundTripEveryType) {
  Bytes ip{10, 0, 0, 1};
  Bytes vsn{1, 5, 2, 0, 0, 0};
  {
    Ping in{9, "b", ip, 7946, "a"};
    auto out = Body<Ping>(Encode(MessageType::kPing, in));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->seq_no, 9u);
    EXPECT_EQ(out->node, "b");
    EXPECT_EQ(out->source_addr, ip);
    EXPECT_EQ(out->source_port, 7946);
    EXPECT_EQ(out->source_node, "a");
  }
  {
    IndirectPingReq in{1, ip, 2, "t", true, ip, 3, "s"};
    auto out = Body<IndirectPingReq>(Encode(MessageType::kIndirectPing, in));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->target, ip);
    EXPECT_EQ(out->port, 2);
    EXPECT_TRUE(out->nack);
    EXPECT_EQ(out->source_node, "s");
  }
  {
    Alive in{5, "n", ip, 1, Bytes(512, 7), vsn};
    auto out = Body<Alive>(Encode(MessageType::kAlive, in));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->incarnation, 5u);
    EXPECT_EQ(out->meta, Bytes(512, 7));
    EXPECT_EQ(out->vsn, vsn);
  }
  {
    // 4294967295 is the largest 32-bit value, which a signed or narrower path would change. Body
    // drops the kPushPull tag, so it plays no part in the decoding.
    PushNodeState in{"n", ip, 1, {1}, 4294967295u, 3, vsn};
    auto out = Body<PushNodeState>(Encode(MessageType::kPushPull, in));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->incarnation, 4294967295u);
    EXPECT_EQ(out->state, 3);
  }
  {
    PushPullHeader in{2, 0, true};
    auto out = Body<PushPullHeader>(Encode(MessageType::kPushPull, in));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->nodes, 2);
    EXPECT_TRUE(out->join);
  }
}

TEST(Messages, DecodingToleratesUnknownKeysAndRejectsWrongTypes) {
  // {"SeqNo": 3, "Extra": [1], "Node": "x"}
  auto ping =
      Decode<Ping>(FromHex("83a55365714e6f03a54578747261910"
                           "1a44e6f6465a178"));
  // The unknown key holds an array, so the decoder must step over a nested value to reach Node
  // after it.
  ASSERT_TRUE(ping) << ping.error().Text();
  EXPECT_EQ(ping->seq_no, 3u);
  EXPECT_EQ(ping->node, "x");
  // A port beyond 16 bits, a body that is not a map.
  EXPECT_FALSE(Decode<Alive>(FromHex("81a4506f7274ce00010000")));
  EXPECT_FALSE(Decode<Alive>(FromHex("01")));
  EXPECT_FALSE(Decode<Alive>(FromHex("81a4506f7274")));
}

TEST(Compound, RoundTripsAndReportsTruncation) {
  std::vector<Bytes> msgs{Str("a"), Str(""), Bytes(300, 9)};
  Bytes c = MakeCompoundMessage(msgs);
  // The type byte, the count 3 and the lengths 1, 0 and 300 (0x012c) take 1 + 1 + 6 bytes. The
  // empty message keeps its place through its length alone.
  EXPECT_EQ(Hex(std::span(c).first(8)),
            "0703000100000"
            "12c");
  auto parts = DecodeCompoundMessage(std::span(c).subspan(1));
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->truncated, 0);
  ASSERT_EQ(parts->parts.size(), 3u);
  EXPECT_EQ(Bytes(parts->parts[2].begin(), parts->parts[2].end()), Bytes(300, 9));

  // Cuts the last byte of the 300-byte message: its announced length no longer fits, so the first
  // two parts remain and one is reported lost.
  c.resize(c.size() - 1);
  parts = DecodeCompoundMessage(std::span(c).subspan(1));
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->truncated, 1);
  EXPECT_EQ(parts->parts.size(), 2u);

  // Without a count byte, or with a count of 2 and just one byte of the four-byte length table, no
  // part can be located, so decoding fails outright.
  EXPECT_FALSE(DecodeCompoundMessage({}));
  EXPECT_FALSE(DecodeCompoundMessage(FromHex("0200")));
}

TEST(Compound, ManyMessagesSplitIntoSeveral) {
  std::vector<Bytes> msgs(300, Str("x"));
  auto compounds = MakeCompoundMessages(msgs);
  // 300 = 127 + 127 + 46. At 255 per compound there would be two.
  ASSERT_EQ(compounds.size(), 3u);
  size_t total = 0;
  for (const Bytes& c : compounds) {
    auto parts = DecodeCompoundMessage(std::span(c).subspan(1));
    ASSERT_TRUE(parts);
    EXPECT_LE(parts->parts.size(), 127u);
    total += parts->parts.size();
  }
  EXPECT_EQ(total, 300u);
}

TEST(Crc, IsCrc32Ieee) {
  EXPECT_EQ(Crc32(Str("123456789")), 0xcbf43926u);
  EXPECT_EQ(Crc32({}), 0u);
  Bytes with = AddCrc(Str("123456789"));
  EXPECT_EQ(Hex(std::span(with).first(5)), "0ccbf43926");
  EXPECT_EQ(Bytes(with.begin() + 5, with.end()), Str("123456789"));
}

TEST(Lzw, MatchesTheGoWriter) {
  // Just the clear code 256 and the end code 257, nine bits each: 18 bits fill two bytes and leave
  // two bits for a third. One literal more makes 27 bits and four bytes.
  EXPECT_EQ(Hex(LzwCompress({})), "000302");
  EXPECT_EQ(Hex(LzwCompress(Str("a"))), "00c30404");
  // The compressed body of "hello hello hello", from the Go peer's compress message.
  EXPECT_EQ(Hex(LzwCompress(Str("hello hello hello"))), "00d19461c3e60d0881040d222c1810");
}

TEST(Lzw, RoundTripsAcrossCodeWidthsAndTableResets) {
  std::mt19937 rng(42);
  // A table lasts 3838 codes at most before LzwCompress clears it. Random bytes over 256 values
  // hardly compress, so 70000 of them go through many tables and all widths from 9 to 12 bits;
  // two-letter data gives longer matches instead.
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{255}, size_t{4096}, size_t{70000},
                   size_t{300000}}) {
    for (int alphabet : {2, 7, 256}) {
      Bytes in(n);
      for (auto& b : in) b = static_cast<uint8_t>(rng() % static_cast<unsigned>(alphabet));
      Bytes packed = LzwCompress(in);
      auto out = LzwDecompress(packed, in.size() + 1);
      ASSERT_TRUE(out) << n << "/" << alphabet << ": " << out.error().Text();
      EXPECT_EQ(*out, in) << n << "/" << alphabet;
    }
  }
}

TEST(Lzw, RejectsBrokenStreamsAndOversizedOutput) {
  Bytes packed = LzwCompress(Bytes(10000, 'z'));
  // Without its end code.
  Bytes cut(packed.begin(), packed.end() - 2);
  // Two bytes hold 16 bits, at most 7 of them padding, so the cut always reaches into the end
  // code.
  EXPECT_FALSE(LzwDecompress(cut, 1 << 20));
  // A code that was never defined (511 right after the clear code).
  EXPECT_FALSE(LzwDecompress(FromHex("00ff03"), 1 << 20));
  // All but the last byte would fit, yet no data is returned; the same stream passes at 10000, so
  // the limit is inclusive.
  auto limited = LzwDecompress(packed, 9999);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().Text(), "lzw: output too large");
  EXPECT_TRUE(LzwDecompress(packed, 10000));
}

TEST(Lzw, ReaderUnpacksOnlyAsFarAsItIsRead) {
  std::mt19937 rng(7);
  Bytes in(300000);
  for (auto& b : in) b = static_cast<uint8_t>(rng() % 5);
  Bytes packed = LzwCompress(in);
  // Half the stream: too little for the whole, enough for its start.
  Bytes half(packed.begin(), packed.begin() + static_cast<ptrdiff_t>(packed.size() / 2));
  EXPECT_FALSE(LzwDecompress(half, 1 << 20));
  // A DecodeSome round that succeeds before the end code yields at least 4096 bytes, so 10000
  // bytes take at most three rounds and stop far before the cut.
  LzwReader r(half, 1 << 20);
  Bytes start(10000);
  ASSERT_TRUE(r.Read(start.data(), start.size()));
  EXPECT_TRUE(std::equal(start.begin(), start.end(), in.begin()));
  // Left counts bytes handed out, so decoded bytes still waiting in the buffer do not lower it.
  EXPECT_EQ(r.Left(), (size_t{1} << 20) - start.size());
  // Reading on runs into the cut.
  Bytes rest(in.size() - start.size());
  EXPECT_EQ(r.Read(rest.data(), rest.size()).error().Text(), "unexpected EOF");

  // The limit counts what was unpacked, read or not.
  LzwReader limited(packed, 20000);
  Bytes first(100);
  // To deliver 100 bytes the reader already unpacks 4096 or more, which count towards the 20000.
  ASSERT_TRUE(limited.Read(first.data(), first.size()));
  Bytes more(30000);
  EXPECT_EQ(limited.Read(more.data(), more.size()).error().Text(), "lzw: output too large");
}

TEST(Compression, PacketsUnpackToAtMostTheirLimit) {
  // Equal bytes compress to far less than the limit, so it is the unpacked size that decides.
  Bytes within = CompressPayload(Bytes(kMaxPacketPayloadBytes, 1));
  EXPECT_TRUE(DecompressPayload(std::span(within).subspan(1)));
  Bytes beyond = CompressPayload(Bytes(kMaxPacketPayloadBytes + 1, 1));
  EXPECT_EQ(DecompressPayload(std::span(beyond).subspan(1)).error().Text(),
            "lzw: output too large");
}

TEST(Compression, PayloadRoundTripAndUnknownAlgorithm) {
  Bytes msg = Encode(MessageType::kPing, Ping{1, "n", {}, 0, ""});
  Bytes c = CompressPayload(msg);
  ASSERT_EQ(c[0], static_cast<uint8_t>(MessageType::kCompress));
  auto back = DecompressPayload(std::span(c).subspan(1));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, msg);

  Compress bad{1, LzwCompress(msg)};
  auto refused = DecompressBuffer(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Cannot decompress unknown algorithm 1");
}

TEST(Labels, PacketHeaders) {
  auto labeled = AddLabelHeaderToPacket(Str("body"), "blue");
  ASSERT_TRUE(labeled);
  EXPECT_EQ(Hex(*labeled),
            "f404"
            "626c7565"
            "626f6479");
  auto removed = RemoveLabelHeaderFromPacket(*labeled);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->label, "blue");
  EXPECT_EQ(Bytes(removed->rest.begin(), removed->rest.end()), Str("body"));

  // No label: nothing added, nothing removed.
  EXPECT_EQ(*AddLabelHeaderToPacket(Str("body"), ""), Str("body"));
  auto plain = RemoveLabelHeaderFromPacket(Str("body"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->label, "");
  EXPECT_EQ(plain->rest.size(), 4u);

  // Three ways a header can fail: a packet too short to hold one, a length of 0, and a length of 5
  // with two bytes behind it.
  EXPECT_EQ(RemoveLabelHeaderFromPacket(FromHex("f4")).error().Text(),
            "cannot decode label; packet has been truncated");
  EXPECT_EQ(RemoveLabelHeaderFromPacket(FromHex("f40061")).error().Text(),
            "label header cannot be empty when present");
  EXPECT_EQ(RemoveLabelHeaderFromPacket(FromHex("f4056162")).error().Text(),
            "cannot decode label; packet has been truncated");
  // The length has one byte, so 255 is the longest label and 256 is refused rather than cut.
  EXPECT_FALSE(AddLabelHeaderToPacket(Str("x"), std::string(256, 'l')));
  EXPECT_TRUE(AddLabelHeaderToPacket(Str("x"), std::string(255, 'l')));

  // The stream header is the packet header with no body; its six bytes are what LabelOverhead
  // reports.
  auto stream = LabelStreamHeader("blue");
  ASSERT_TRUE(stream);
  EXPECT_EQ(Hex(*stream), "f404626c7565");
  EXPECT_EQ(LabelOverhead(""), 0);
  EXPECT_EQ(LabelOverhead("blue"), 6);
}

}  // namespace
}  // namespace ow::lib::memberlist
