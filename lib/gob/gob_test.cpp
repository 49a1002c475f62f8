/*
 * Checks the gob encoder and decoder against exact byte strings, by round trips, and with damaged
 * or mismatched input. Expected streams are written as text, turned into bytes by small helpers
 * and compared with what a fresh registry produces; the same bytes then go through the decoder
 * into a new value. Type numbers depend on the order in which a registry meets types, starting at
 * 65, so a test that shares one registry or encoder gets different bytes than one that starts
 * anew. Later tests add their own record tables to try matching by field name, invalid tables and
 * refused shapes, and the last ones feed truncated, deeply nested and randomly edited streams.
 */
#include "lib/gob/gob.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/gob_test_records.h"

namespace ow::lib::gob {
namespace {

using testing::Color;
using testing::FullSink;
using testing::Inner;
using testing::NodeMeta;
using testing::Rank0;
using testing::Sink;
using Bytes = std::vector<std::uint8_t>;

// Bytes written as hexadecimal pairs and 'quoted text', separated by blanks.
Bytes V(std::string_view text) {
  // Moves through the text with one index whose step depends on the token: one for a separator,
  // past the closing quote for text, two for a hexadecimal pair. The input must be well formed:
  // quotes come in pairs and a byte is written with both digits, as in 05.
  Bytes out;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == ' ' || c == ',') {
      ++i;
    } else if (c == '\'') {
      // Everything between the quotes is copied as it stands, so blanks, commas and digits in
      // there are data and not separators.
      std::size_t end = text.find('\'', i + 1);
      out.insert(out.end(), text.begin() + i + 1, text.begin() + end);
      i = end + 1;
    } else {
      out.push_back(
          static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// Tests compare this text and not the vectors, so a mismatch is printed as readable pairs. The
// high four bits come first: 163 becomes A3.
std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t c : b) {
    if (!s.empty()) s += ' ';
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// A gob stream is just its messages one after the other, so an expected stream can be joined from
// a type description and a value message.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Encodes with a registry of its own, so the first described type is number 65 whatever ran
// before, and the result carries the descriptions it needs to be decoded alone. Tests that need
// later type numbers or descriptions sent only once must keep a registry or encoder themselves.
template <class T>
Bytes EncodeFresh(const T& value) {
  TypeRegistry registry;
  auto bytes = Encode(value, registry);
  // EXPECT is needed here because ASSERT returns without a value, which a function returning Bytes
  // cannot do. The streamed message is evaluated only on failure, so error() is not read from a
  // successful result.
  EXPECT_TRUE(bytes.has_value()) << bytes.error().Text();
  return bytes.value_or(Bytes{});
}

// The description of NodeMeta, byte by byte as the cluster's members expect it.
const Bytes kNodeMetaType =
    V("3B FF 81 03 01 01 08 'NodeMeta' 01 FF 82 00 01 03"
      " 01 04 'Node' 01 06 00 01 08 'GRPCPort' 01 06 00 01 0A 'UpdateFlag' 01 02 00 00 00");

// Type numbers are signed: a description carries the negated number and a value the plain one. For
// type 65 that is FF 81 (-65) in front of the description and FF 82 (65) in front of the value.
TEST(NodeMetaBytes, ExactStreamsForBothFlagValues) {
  Bytes flag_false = EncodeFresh(NodeMeta{1, 7331, false});
  Bytes want_false = Concat({kNodeMetaType, V("09 FF 82 01 01 01 FE 1C A3 00")});
  // The description takes 60 bytes, its length byte 3B (59) plus 59 more. The value adds 10,
  // giving 70; a true flag costs two further bytes, a delta and the 1, giving 72.
  EXPECT_EQ(flag_false.size(), 70u);
  EXPECT_EQ(Hex(flag_false), Hex(want_false));

  Bytes flag_true = EncodeFresh(NodeMeta{1, 7331, true});
  Bytes want_true = Concat({kNodeMetaType, V("0B FF 82 01 01 01 FE 1C A3 01 01 00")});
  EXPECT_EQ(flag_true.size(), 72u);
  EXPECT_EQ(Hex(flag_true), Hex(want_true));

  // The address of the loop element tells which stream is being read, and so which flag value to
  // expect.
  for (const Bytes* b : {&want_false, &want_true}) {
    NodeMeta back;
    ASSERT_TRUE(Decode(*b, back).has_value());
    EXPECT_EQ(back, (NodeMeta{1, 7331, b == &want_true}));
  }
}

TEST(NodeMetaBytes, FlippingTheFlagTwiceGivesTheFirstBytesBack) {
  NodeMeta meta{1, 7331, false};
  Bytes first = EncodeFresh(meta);
  meta.UpdateFlag = !meta.UpdateFlag;
  EXPECT_NE(EncodeFresh(meta), first);
  meta.UpdateFlag = !meta.UpdateFlag;
  EXPECT_EQ(EncodeFresh(meta), first);
}

TEST(NodeMetaBytes, ValueMessages) {
  struct Case {
    NodeMeta meta;
    const char* value;
  };
  // Each field is preceded by the distance from the last field sent, counting from -1. With only
  // the flag set, field 2 is therefore reached by a delta of 3. The leading length counts
  // everything after itself: 07 covers FF 82, 01 01, 01 64 and the final 00.
  const Case cases[] = {
      {{1, 100, false}, "07 FF 82 01 01 01 64 00"},             // a port below 128: one byte
      {{1, 0, false}, "05 FF 82 01 01 00"},                     // port 0 left out
      {{0, 7331, false}, "07 FF 82 02 FE 1C A3 00"},            // field 1 after none: delta 2
      {{0, 0, true}, "05 FF 82 03 01 00"},                      // only the flag
      {{0, 0, false}, "03 FF 82 00"},                           // nothing but the end
      {{2, 256, true}, "0B FF 82 01 02 01 FE 01 00 01 01 00"},  // 256 is FE 01 00
      {{3, 65535, false}, "09 FF 82 01 03 01 FE FF FF 00"},
  };
  // The description depends on the type and not on the values, so the same prefix fits every case.
  // A new target per case matters because left-out fields are not written on decoding: a zero can
  // only come from the target's own default.
  for (const Case& c : cases) {
    Bytes got = EncodeFresh(c.meta);
    EXPECT_EQ(Hex(got), Hex(Concat({kNodeMetaType, V(c.value)})));
    NodeMeta back;
    ASSERT_TRUE(Decode(got, back).has_value());
    EXPECT_EQ(back, c.meta);
  }
}

TEST(Rank0Bytes, ExactStreamWithFiveAndOneDigitPorts) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  Bytes type =
      V("2A FF 81 03 01 01 05 'Rank0' 01 FF 82 00 01 02 01 04 'Port' 01 0C 00"
        " 01 09 'GossipKey' 01 0C 00 00 00");
  Bytes five = EncodeFresh(Rank0{"65432", key});
  EXPECT_EQ(Hex(five), Hex(Concat({type, V("2C FF 82 01 05 '65432' 01 20 '" + key + "' 00")})));
  // The description is 43 bytes and the value 45, one for the length 2C and 44 after it. Four
  // digits fewer in the port make the second stream 84 bytes.
  EXPECT_EQ(five.size(), 88u);
  Bytes one = EncodeFresh(Rank0{"7", key});
  EXPECT_EQ(one.size(), 84u);
  EXPECT_EQ(Hex(one), Hex(Concat({type, V("28 FF 82 01 01 '7' 01 20 '" + key + "' 00")})));

  Rank0 back;
  ASSERT_TRUE(Decode(five, back).has_value());
  EXPECT_EQ(back, (Rank0{"65432", key}));
}

TEST(ListBytes, ListOfTextsAsFirstTypeAndAfterRank0) {
  std::vector<std::string> list{"a", "bc"};
  // A list is not a record, so its value has a 00 between the type number and the data. In the
  // message below, 09 is the length, FF 82 the type, 00 that marker, 02 the element count, and
  // then each text follows with its own length.
  Bytes list_type = V("0C FF 81 02 01 02 FF 82 00 01 0C 00 00");
  EXPECT_EQ(Hex(EncodeFresh(list)), Hex(Concat({list_type, V("09 FF 82 00 02 01 61 02 62 63")})));
  // An empty list at top level is still sent, as a count of 0. Only inside a record would it be
  // left out.
  EXPECT_EQ(Hex(EncodeFresh(std::vector<std::string>{})),
            Hex(Concat({list_type, V("04 FF 82 00 00")})));

  // The relay encodes Rank0 first, so its list of texts is type 66.
  TypeRegistry registry;
  // Only the registry is shared here; each call still produces a complete stream. The list is
  // numbered 66, so its description starts with FF 83 (-66) and its value with FF 84.
  ASSERT_TRUE(Encode(Rank0{"1", "k"}, registry).has_value());
  auto second = Encode(list, registry);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(Hex(*second),
            Hex(V("0C FF 83 02 01 02 FF 84 00 01 0C 00 00 09 FF 84 00 02 01 61 02 62 63")));

  // The target starts with an element that is not in the stream, which shows that decoding
  // replaces a list and does not append to it. The empty list further down must clear it as well.
  std::vector<std::string> back{"stale"};
  ASSERT_TRUE(Decode(*second, back).has_value());
  EXPECT_EQ(back, list);
  ASSERT_TRUE(Decode(EncodeFresh(std::vector<std::string>{}), back).has_value());
  EXPECT_TRUE(back.empty());
}

TEST(Numbers, UnsignedAndSignedForms) {
  // Values below 128 are a single byte. Larger ones start with the negated count of the bytes that
  // follow, highest byte first and without leading zeros: 7331 is 1CA3 in hexadecimal, two bytes,
  // so FE 1C A3.
  struct UCase {
    std::uint64_t v;
    const char* bytes;
  };
  for (const UCase& c : std::initializer_list<UCase>{{0, "00"},
                                                     {127, "7F"},
                                                     {128, "FF 80"},
                                                     {255, "FF FF"},
                                                     {256, "FE 01 00"},
                                                     {7331, "FE 1C A3"},
                                                     {1ull << 32, "FB 01 00 00 00 00"},
                                                     {~0ull, "F8 FF FF FF FF FF FF FF FF"}}) {
    Bytes body = Concat({V("06 00"), V(c.bytes)});  // uint is type 3: identifier 06
    // The length fits in one byte because the body is at most 11 bytes long: two for the type and
    // marker, nine for the largest number.
    Bytes want = Concat({Bytes{static_cast<std::uint8_t>(body.size())}, body});
    EXPECT_EQ(Hex(EncodeFresh(c.v)), Hex(want)) << c.v;
    // Starting from 1 makes the zero case meaningful, since a top-level zero has to be written to
    // the target.
    std::uint64_t back = 1;
    ASSERT_TRUE(Decode(want, back).has_value());
    EXPECT_EQ(back, c.v);
  }
  // Signed numbers are shifted left by one, with the lowest bit telling whether the rest is
  // complemented. 65 becomes 130, so FF 82; -65 is complemented to 64, shifted to 128, and with
  // the bit set gives 129, so FF 81.
  struct ICase {
    std::int64_t v;
    const char* bytes;
  };
  for (const ICase& c : std::initializer_list<ICase>{
           {0, "00"},
           {1, "02"},
           {-1, "01"},
           {65, "FF 82"},
           {-65, "FF 81"},
           {std::numeric_limits<std::int64_t>::max(), "F8 FF FF FF FF FF FF FF FE"},
           {std::numeric_limits<std::int64_t>::min(), "F8 FF FF FF FF FF FF FF FF"}}) {
    Bytes body = Concat({V("04 00"), V(c.bytes)});  // int is type 2: identifier 04
    Bytes want = Concat({Bytes{static_cast<std::uint8_t>(body.size())}, body});
    EXPECT_EQ(Hex(EncodeFresh(c.v)), Hex(want)) << c.v;
    std::int64_t back = 1;
    ASSERT_TRUE(Decode(want, back).has_value());
    EXPECT_EQ(back, c.v);
  }
}

TEST(RoundTrip, EveryKindOfField) {
  Sink full = FullSink();
  // The empty key with value 0 and the key 0 with an empty record must survive as entries. Leaving
  // out zeros applies to the fields of a record, not to the elements of a map.
  full.Counts = {{"", 0}, {"a", -1}, {"b", 1}};
  full.ByID = {{0, {}}, {-3, {"three", 3}}, {9, {"nine", 0}}};
  for (const Sink& s : {full, Sink{}, FullSink()}) {
    Bytes bytes = EncodeFresh(s);
    Sink back;
    auto r = Decode(bytes, back);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(back, s);
  }
}

TEST(RoundTrip, TopLevelValuesOfEachKind) {
  auto round = [](const auto& v) {
    // The type of the target is taken from the argument without const and reference, so each call
    // below picks the decoder for exactly the type that was encoded.
    std::remove_cvref_t<decltype(v)> back{};
    auto r = Decode(EncodeFresh(v), back);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    EXPECT_EQ(back, v);
  };
  round(true);
  round(false);
  round(std::int8_t{-5});
  round(std::uint16_t{65535});
  round(Color::kRed);
  round(std::string("text"));
  round(std::string());
  round(Bytes{1, 2, 3});
  round(std::vector<std::int32_t>{1, -2, 0});
  round(std::vector<Inner>{{"a", 1}, {}});
  round(std::map<std::string, std::vector<std::string>>{{"k", {"v", "w"}}, {"e", {}}});
  round(std::map<std::uint8_t, bool>{});
  round(Inner{"only", 2});
}

TEST(RoundTrip, ZeroFieldsAreLeftOutAndNestedRecordsAlwaysSent) {
  // Inner (id 66) is sent even when zero; empty lists and maps are left out.
  Bytes bytes = EncodeFresh(Sink{});
  // The last six bytes are the whole value message: length 05, type FF 82, delta 0F from -1 to
  // field 14, one 00 ending the empty Inner and one 00 ending Sink.
  Bytes tail(bytes.end() - 6, bytes.end());
  EXPECT_EQ(Hex(tail), Hex(V("05 FF 82 0F 00 00")));  // field In is number 14: delta 15
}

TEST(Stream, TypesAreSentOncePerEncoder) {
  // The encoder remembers which descriptions it has already written, so the second NodeMeta adds
  // its 10-byte value message and nothing else.
  TypeRegistry registry;
  Encoder encoder(registry);
  Bytes stream;
  ASSERT_TRUE(encoder.Encode(NodeMeta{1, 7331, false}, stream).has_value());
  ASSERT_EQ(stream.size(), 70u);
  ASSERT_TRUE(encoder.Encode(NodeMeta{2, 80, true}, stream).has_value());
  EXPECT_EQ(Hex(Bytes(stream.begin() + 70, stream.end())), Hex(V("09 FF 82 01 02 01 50 01 01 00")));
  // This brings a new type into a running stream, so a description now stands between two values
  // and the decoder has to take it in before the list.
  ASSERT_TRUE(encoder.Encode(std::vector<std::string>{"x"}, stream).has_value());
  // A record with only zeros is still a message of its own and must come out as a value, not be
  // passed over.
  ASSERT_TRUE(encoder.Encode(NodeMeta{}, stream).has_value());

  Decoder decoder(stream);
  NodeMeta a, b, d;
  std::vector<std::string> c;
  ASSERT_TRUE(decoder.Decode(a).has_value());
  ASSERT_TRUE(decoder.Decode(b).has_value());
  ASSERT_TRUE(decoder.Decode(c).has_value());
  ASSERT_TRUE(decoder.Decode(d).has_value());
  EXPECT_EQ(a, (NodeMeta{1, 7331, false}));
  EXPECT_EQ(b, (NodeMeta{2, 80, true}));
  EXPECT_EQ(c, std::vector<std::string>{"x"});
  EXPECT_EQ(d, NodeMeta{});
  // After the last complete value the decoder reports kEndOfStream, which lets a caller tell a
  // clean end from a failure.
  auto end = decoder.Decode(a);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(kEndOfStream));
}

TEST(Stream, DecoderTakesInputPieceByPiece) {
  TypeRegistry registry;
  Encoder encoder(registry);
  Bytes stream;
  ASSERT_TRUE(encoder.Encode(FullSink(), stream).has_value());
  ASSERT_TRUE(encoder.Encode(Inner{"i", 1}, stream).has_value());
  Decoder decoder;
  Sink sink;
  Inner inner;
  int step = 0;
  for (std::uint8_t byte : stream) {
    // One byte is added and one decode is tried, so nearly every attempt meets an incomplete
    // message. Such an attempt must keep the bytes already received; otherwise the value could
    // never be completed by later calls.
    decoder.Append(std::span<const std::uint8_t>(&byte, 1));
    if (step == 0) {
      auto r = decoder.Decode(sink);
      if (r) {
        step = 1;
      } else {
        ASSERT_TRUE(r.error().Is(kTruncated)) << r.error().Text();
      }
    } else if (step == 1) {
      auto r = decoder.Decode(inner);
      if (r) {
        step = 2;
      } else {
        // Between the two values the buffer may hold nothing left to decode, so the end of the
        // stream is as acceptable here as a partial message.
        ASSERT_TRUE(r.error().Is(kTruncated) || r.error().Is(kEndOfStream)) << r.error().Text();
      }
    }
  }
  ASSERT_EQ(step, 2);
  EXPECT_EQ(sink, FullSink());
  EXPECT_EQ(inner, (Inner{"i", 1}));
  // Both values must have used up exactly their own messages, with no byte left over.
  EXPECT_EQ(decoder.Buffered(), 0u);
}

// Written by Go's encoding/gob: a newer NodeMeta with its fields reordered and many more of
// them (text, list, float, array, map, records, bytes, complex) around the three known ones.
const Bytes kGoNodeMetaWithExtras = {
    0xFF, 0x91, 0xFF, 0x81, 0x03, 0x01, 0x01, 0x08, 0x4E, 0x6F, 0x64, 0x65, 0x4D, 0x65, 0x74, 0x61,
    0x01, 0xFF, 0x82, 0x00, 0x01, 0x0C, 0x01, 0x04, 0x5A, 0x6F, 0x6E, 0x65, 0x01, 0x0C, 0x00, 0x01,
    0x0A, 0x55, 0x70, 0x64, 0x61, 0x74, 0x65, 0x46, 0x6C, 0x61, 0x67, 0x01, 0x02, 0x00, 0x01, 0x04,
    0x54, 0x61, 0x67, 0x73, 0x01, 0xFF, 0x84, 0x00, 0x01, 0x08, 0x47, 0x52, 0x50, 0x43, 0x50, 0x6F,
    0x72, 0x74, 0x01, 0x06, 0x00, 0x01, 0x06, 0x57, 0x65, 0x69, 0x67, 0x68, 0x74, 0x01, 0x08, 0x00,
    0x01, 0x04, 0x47, 0x72, 0x69, 0x64, 0x01, 0xFF, 0x86, 0x00, 0x01, 0x06, 0x4C, 0x61, 0x62, 0x65,
    0x6C, 0x73, 0x01, 0xFF, 0x88, 0x00, 0x01, 0x03, 0x53, 0x75, 0x62, 0x01, 0xFF, 0x8A, 0x00, 0x01,
    0x04, 0x53, 0x75, 0x62, 0x73, 0x01, 0xFF, 0x8C, 0x00, 0x01, 0x04, 0x42, 0x6C, 0x6F, 0x62, 0x01,
    0x0A, 0x00, 0x01, 0x01, 0x43, 0x01, 0x0E, 0x00, 0x01, 0x04, 0x4E, 0x6F, 0x64, 0x65, 0x01, 0x06,
    0x00, 0x00, 0x00, 0x16, 0xFF, 0x83, 0x02, 0x01, 0x01, 0x08, 0x5B, 0x5D, 0x73, 0x74, 0x72, 0x69,
    0x6E, 0x67, 0x01, 0xFF, 0x84, 0x00, 0x01, 0x0C, 0x00, 0x00, 0x17, 0xFF, 0x85, 0x01, 0x01, 0x01,
    0x07, 0x5B, 0x32, 0x5D, 0x69, 0x6E, 0x74, 0x38, 0x01, 0xFF, 0x86, 0x00, 0x01, 0x04, 0x01, 0x04,
    0x00, 0x00, 0x21, 0xFF, 0x87, 0x04, 0x01, 0x01, 0x11, 0x6D, 0x61, 0x70, 0x5B, 0x73, 0x74, 0x72,
    0x69, 0x6E, 0x67, 0x5D, 0x73, 0x74, 0x72, 0x69, 0x6E, 0x67, 0x01, 0xFF, 0x88, 0x00, 0x01, 0x0C,
    0x01, 0x0C, 0x00, 0x00, 0x1F, 0xFF, 0x89, 0x03, 0x01, 0x01, 0x05, 0x45, 0x78, 0x74, 0x72, 0x61,
    0x01, 0xFF, 0x8A, 0x00, 0x01, 0x02, 0x01, 0x01, 0x41, 0x01, 0x04, 0x00, 0x01, 0x01, 0x42, 0x01,
    0x0C, 0x00, 0x00, 0x00, 0x1B, 0xFF, 0x8B, 0x02, 0x01, 0x01, 0x0C, 0x5B, 0x5D, 0x6D, 0x61, 0x69,
    0x6E, 0x2E, 0x45, 0x78, 0x74, 0x72, 0x61, 0x01, 0xFF, 0x8C, 0x00, 0x01, 0xFF, 0x8A, 0x00, 0x00,
    0x3C, 0xFF, 0x82, 0x01, 0x04, 0x65, 0x75, 0x2D, 0x31, 0x01, 0x01, 0x01, 0x02, 0x01, 0x61, 0x01,
    0x62, 0x01, 0xFE, 0x1C, 0xA3, 0x01, 0xFE, 0x04, 0x40, 0x01, 0x02, 0x02, 0x03, 0x01, 0x01, 0x01,
    0x6B, 0x01, 0x76, 0x01, 0x01, 0x0E, 0x01, 0x01, 0x78, 0x00, 0x01, 0x01, 0x01, 0x02, 0x01, 0x01,
    0x79, 0x00, 0x01, 0x01, 0x09, 0x01, 0xFE, 0xF0, 0x3F, 0x40, 0x01, 0x02, 0x00,
};

// Type 65 refers to types 66 to 70 before they are described, so references can only be resolved
// once all descriptions have arrived. Node is the last field in the stream: reading 2 there shows
// that each unknown field before it was skipped by its exact length.
TEST(FieldsByName, GoStreamWithReorderedAndUnknownFields) {
  NodeMeta meta;
  auto r = Decode(kGoNodeMetaWithExtras, meta);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(meta, (NodeMeta{2, 7331, true}));
}

// A record that shares some fields with NodeMeta under the same names.
struct Partial {
  std::string Zone;
  bool UpdateFlag = false;
  std::vector<std::string> Tags;
  std::map<std::string, std::int64_t> Load;
  Inner Sub;
  std::uint16_t Node = 0;
};

// The parameter is unnamed and only selects the overload by its type. The table is built on the
// first call and, being static, stays valid for whoever keeps the returned reference.
const Record<Partial>& GobRecord(const Partial*) {
  static const Record<Partial> record("NodeMeta", {
                                                      {"Zone", &Partial::Zone},
                                                      {"UpdateFlag", &Partial::UpdateFlag},
                                                      {"Tags", &Partial::Tags},
                                                      {"Load", &Partial::Load},
                                                      {"Sub", &Partial::Sub},
                                                      {"Node", &Partial::Node},
                                                  });
  return record;
}

TEST(FieldsByName, MissingFieldsKeepTheirValues) {
  // No field of this record is zero, so all of them are in the stream. Node and UpdateFlag are
  // found in the target by name, and the text, list, map and nested record have no counterpart
  // there and are skipped.
  Partial p{"eu", true, {"t"}, {{"cpu", 3}}, {"s", 4}, 9};
  NodeMeta meta{0, 1234, false};
  ASSERT_TRUE(Decode(EncodeFresh(p), meta).has_value());
  EXPECT_EQ(meta, (NodeMeta{9, 1234, true}));  // GRPCPort is not in the stream

  Partial back;
  // The other direction: GRPCPort is in the stream but not in Partial, and fields that the stream
  // lacks stay at their defaults.
  ASSERT_TRUE(Decode(EncodeFresh(NodeMeta{5, 6, true}), back).has_value());
  EXPECT_EQ(back.Node, 5);
  EXPECT_TRUE(back.UpdateFlag);
  EXPECT_TRUE(back.Zone.empty());
  EXPECT_TRUE(back.Load.empty());
}

// Has the record name and a field name of NodeMeta but holds the port as text, so the names match
// and the types do not.
struct WrongPort {
  std::string GRPCPort;
};
const Record<WrongPort>& GobRecord(const WrongPort*) {
  static const Record<WrongPort> record("NodeMeta", {{"GRPCPort", &WrongPort::GRPCPort}});
  return record;
}

// Shares no field name with NodeMeta, so nothing in such a stream could be stored.
struct Unrelated {
  std::string Host;
};
const Record<Unrelated>& GobRecord(const Unrelated*) {
  static const Record<Unrelated> record("Unrelated", {{"Host", &Unrelated::Host}});
  return record;
}

// The member is entered in the table as "port"; the lower-case first letter makes the name one
// that Go does not export.
struct BadName {
  int Port = 0;
};
const Record<BadName>& GobRecord(const BadName*) {
  static const Record<BadName> record("BadName", {{"port", &BadName::Port}});
  return record;
}

// The table gives both members the name "A", which would make matching by name ambiguous.
struct Twice {
  int A = 0;
  int B = 0;
};
const Record<Twice>& GobRecord(const Twice*) {
  static const Record<Twice> record("Twice", {{"A", &Twice::A}, {"A", &Twice::B}});
  return record;
}

TEST(Refused, MismatchedShapes) {
  Bytes meta = EncodeFresh(NodeMeta{1, 7331, false});
  WrongPort wrong;
  auto r1 = Decode(meta, wrong);
  ASSERT_FALSE(r1.has_value());
  EXPECT_NE(r1.error().Text().find("wrong type"), std::string::npos) << r1.error().Text();

  Unrelated unrelated;
  auto r2 = Decode(meta, unrelated);
  ASSERT_FALSE(r2.has_value());
  EXPECT_NE(r2.error().Text().find("no fields matched"), std::string::npos) << r2.error().Text();

  std::vector<std::string> list;
  // A record does not decode into a list, nor a list into a record. Signed and unsigned integers
  // are different types too, so even a 1, which fits both, is refused.
  EXPECT_FALSE(Decode(meta, list).has_value());
  NodeMeta from_list;
  EXPECT_FALSE(Decode(EncodeFresh(std::vector<std::string>{"a"}), from_list).has_value());
  std::int64_t signed_value;
  EXPECT_FALSE(Decode(EncodeFresh(std::uint64_t{1}), signed_value).has_value());
  std::map<std::string, std::string> wrong_map;
  EXPECT_FALSE(Decode(EncodeFresh(std::map<std::string, std::int64_t>{{"a", 1}}), wrong_map));
}

TEST(Refused, OutOfRangeValues) {
  struct Case {
    Bytes bytes;
  };
  // GRPCPort 70000 (FD 01 11 70) does not fit 16 bits; Node -1 is no unsigned number for a
  // signed target and the other way round is covered by the type check.
  Bytes big_port = Concat({kNodeMetaType, V("08 FF 82 02 FD 01 11 70 00")});
  NodeMeta meta;
  auto r = Decode(big_port, meta);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "value for \"GRPCPort\" out of range");

  std::int8_t small;
  // 128 and -129 lie just outside the two ends of an 8-bit signed number, and -128 is the lowest
  // value that still fits.
  auto r2 = Decode(EncodeFresh(std::int64_t{128}), small);
  ASSERT_FALSE(r2.has_value());
  auto r3 = Decode(EncodeFresh(std::int64_t{-129}), small);
  ASSERT_FALSE(r3.has_value());
  ASSERT_TRUE(Decode(EncodeFresh(std::int64_t{-128}), small).has_value());
  EXPECT_EQ(small, -128);
}

TEST(Refused, InvalidFieldTables) {
  TypeRegistry registry;
  auto bad = Encode(BadName{1}, registry);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("not an exported Go name"), std::string::npos);
  auto twice = Encode(Twice{}, registry);
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().Text().find("duplicate field"), std::string::npos);
  Bytes out{7};
  Encoder encoder(registry);
  // The list is empty, yet encoding fails, because the element type has to be described before any
  // value and its table is invalid. The 7 already in the output must remain alone.
  EXPECT_FALSE(encoder.Encode(std::vector<Twice>{}, out).has_value());
  EXPECT_EQ(out, Bytes{7});  // nothing written on failure
}

// Bad streams, each meant for a NodeMeta target, with the reason they must be refused.
struct BadStream {
  const char* what;
  // Matched as a substring, so the wording around it may change without breaking the table.
  const char* error;  // part of the error text
  Bytes bytes;
};

std::vector<BadStream> BadStreams() {
  // Nine bytes after the length. Several entries below change only that length or a few bytes of
  // this message, so each one breaks a single rule: a length of 08, for instance, puts the closing
  // 00 outside the message.
  Bytes good_value = V("09 FF 82 01 01 01 FE 1C A3 00");
  // Where a delta is all ones, adding it to the field number without a check would wrap around, so
  // the bound has to be tested before the sum is used. Counts such as 7F are compared with the
  // bytes left in the message. Type numbers below 65 are reserved, as in the entry starting 0A 3F,
  // which describes type 32.
  return {
      {"empty input", "EOF", {}},
      {"value without its description", "unknown type id", good_value},
      {"description without its value", "unexpected EOF", kNodeMetaType},
      {"length prefix of 9 bytes", "out of range", V("80 00")},
      {"length prefix cut short", "unexpected EOF", V("FE 01")},
      {"zero-length message", "invalid message length", Concat({kNodeMetaType, V("00")})},
      {"message longer than the input", "unexpected EOF",
       Concat({kNodeMetaType, V("0A FF 82 01 01 01 FE 1C A3 00")})},
      {"message shorter than its value", "end of message",
       Concat({kNodeMetaType, V("08 FF 82 01 01 01 FE 1C A3 00")})},
      {"record without its end", "end of message",
       Concat({kNodeMetaType, V("08 FF 82 01 01 01 FE 1C A3")})},
      {"bytes after the record's end", "extra data",
       Concat({kNodeMetaType, V("0A FF 82 01 01 01 FE 1C A3 00 00")})},
      {"field number past the last field", "field numbers out of bounds",
       Concat({kNodeMetaType, V("05 FF 82 04 01 00")})},
      {"delta jumping far", "field numbers out of bounds",
       Concat({kNodeMetaType, V("0D FF 82 F8 FF FF FF FF FF FF FF FF 01 00")})},
      {"integer cut inside the message", "end of message",
       Concat({kNodeMetaType, V("06 FF 82 01 01 01 FE")})},
      {"value of an undescribed type", "unknown type id",
       Concat({kNodeMetaType, V("05 FF 84 01 01 00")})},
      {"value of type 0", "unknown type id", Concat({kNodeMetaType, V("04 00 01 01 00")})},
      {"description of a reserved type", "duplicate type",
       V("0A 3F 02 01 02 40 00 01 0C 00 00 05 FF 82 01 01 00")},
      {"type described twice", "duplicate type",
       Concat({kNodeMetaType, kNodeMetaType, good_value})},
      {"description with two forms", "bad type description",
       V("13 FF 81 02 01 02 FF 82 00 01 0C 00 01 01 02 FF 82 00 00 00 05 FF 82 01 01 00")},
      {"description with no form", "bad type description", V("03 FF 81 00 05 FF 82 01 01 00")},
      {"description with data after it", "extra data",
       V("0D FF 81 02 01 02 FF 82 00 01 0C 00 00 00")},
      {"description of an unknown member", "field numbers out of bounds",
       V("05 FF 81 08 01 00 00")},
      {"field of an undefined type", "undefined type",
       V("19 FF 81 03 01 01 01 'N' 01 FF 82 00 01 01 01 04 'Xtra' 01 FF 90 00 00 00 05 FF 82 01 01 "
         "00")},
      {"field of interface type", "interface",
       V("18 FF 81 03 01 01 01 'N' 01 FF 82 00 01 01 01 04 'Xtra' 01 10 00 00 00 05 FF 82 01 01 "
         "00")},
      {"field with an empty name", "empty name",
       V("14 FF 81 03 01 01 01 'N' 01 FF 82 00 01 01 01 00 01 06 00 00 00 05 FF 82 01 01 00")},
      {"field count larger than the message", "exceeds the message",
       V("0F FF 81 03 01 01 01 'N' 01 FF 82 00 01 7F 00 00 05 FF 82 01 01 00")},
      {"text longer than the message", "exceeds the message",
       V("0D FF 81 03 01 01 7F 'N' 01 FF 82 00 00 00 05 FF 82 01 01 00")},
      {"type identifier beyond 32 bits", "identifier out of range",
       V("0B FB 01 00 00 00 00 03 01 01 00 00 00")},
      {"wrong value in the singleton slot", "want struct type",
       Concat({V("0C FF 81 02 01 02 FF 82 00 01 0C 00 00"), V("04 FF 82 01 00")})},
  };
}

TEST(Refused, TableOfBadStreams) {
  for (const BadStream& c : BadStreams()) {
    NodeMeta meta;
    auto r = Decode(c.bytes, meta);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_NE(r.error().Text().find(c.error), std::string::npos)
        << c.what << ": " << r.error().Text();
  }
  // The list target gets the singleton case.
  std::vector<std::string> list;
  // Here the byte after the type number is 01 where a value that is not a record needs 00. The
  // next stream has the right marker but promises five texts with a single byte left.
  EXPECT_FALSE(
      Decode(Concat({V("0C FF 81 02 01 02 FF 82 00 01 0C 00 00"), V("04 FF 82 01 00")}), list));
  EXPECT_FALSE(
      Decode(Concat({V("0C FF 81 02 01 02 FF 82 00 01 0C 00 00"), V("05 FF 82 00 05 01")}), list));
}

TEST(Refused, EveryTruncationOfAValidStream) {
  for (const Bytes& stream :
       {EncodeFresh(NodeMeta{1, 7331, true}), EncodeFresh(FullSink()), kGoNodeMetaWithExtras}) {
    // The loop stops one byte before the full length. Each stream holds one value and ends with
    // it, so no shorter prefix contains a complete one, and failure is required for every length,
    // including 0.
    for (std::size_t n = 0; n < stream.size(); ++n) {
      Bytes cut(stream.begin(), stream.begin() + n);
      NodeMeta meta;
      Sink sink;
      EXPECT_FALSE(Decode(cut, meta).has_value()) << n;
      EXPECT_FALSE(Decode(cut, sink).has_value()) << n;
    }
  }
}

TEST(Refused, SelfContainingTypeNestedDeeply) {
  // Type 65 is a list of itself; record N has a field X of that type holding 5000 nested
  // lists. Skipping it must stop at the nesting limit instead of exhausting the stack.
  const Bytes types =
      V("0D FF 81 02 01 02 FF 82 00 01 FF 82 00 00"
        " 1F FF 83 03 01 01 01 'N' 01 FF 84 00 01 02 01 04 'Node' 01 06 00 01 01 'X' 01 FF 82 00 "
        "00 00");
  // After the type number, delta 2 skips Node and goes straight to X. Each 01 that follows is a
  // list with one element, the first 00 is the empty innermost list and the second ends the
  // record.
  Bytes value = V("FF 84 02");
  for (int i = 0; i < 5000; ++i) value.push_back(0x01);
  value.push_back(0x00);
  value.push_back(0x00);
  // The value is 3 + 5000 + 2 = 5005 bytes, too long for a one-byte length, so the two-byte form
  // is built by hand: FE 13 8D.
  Bytes len;
  len.push_back(0xFE);
  len.push_back(static_cast<std::uint8_t>(value.size() >> 8));
  len.push_back(static_cast<std::uint8_t>(value.size()));
  Bytes stream = Concat({types, len, value});
  // A type local to a function cannot have a GobRecord overload outside it, so the table is handed
  // to DecodeValue directly.
  struct X {
    std::uint16_t Node = 0;
  };
  static const Record<X> record("N", {{"Node", &X::Node}});
  Decoder decoder(stream);
  X x;
  auto r = decoder.DecodeValue(record.Info(), &x);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "gob: invalid nesting depth");

  // The same type with shallow data is skipped fine.
  Bytes shallow = V("FF 84 01 05 01 01 01 00 00");
  Bytes ok = Concat({types, Bytes{static_cast<std::uint8_t>(shallow.size())}, shallow});
  Decoder d2(ok);
  auto r2 = d2.DecodeValue(record.Info(), &x);
  ASSERT_TRUE(r2.has_value()) << r2.error().Text();
  EXPECT_EQ(x.Node, 5);
}

TEST(Refused, BrokenFramingEndsTheStream) {
  // 80 cannot start a length, since F8, announcing eight bytes, is the lowest prefix allowed.
  // Without a length the start of the next message is unknown, so the second call must fail as
  // well, although a valid stream follows.
  Bytes stream = Concat({V("80"), EncodeFresh(NodeMeta{1, 2, false})});
  Decoder decoder(stream);
  NodeMeta meta;
  EXPECT_FALSE(decoder.Decode(meta).has_value());
  EXPECT_FALSE(decoder.Decode(meta).has_value());
}

// Random damage to valid streams: decoding must fail or succeed, never crash or read out of
// bounds (run under the sanitizers in the Debug build).
TEST(Refused, RandomMutationsNeverCrash) {
  TypeRegistry registry;
  Encoder encoder(registry);
  // Three values from one encoder, so later messages rely on descriptions sent earlier and damage
  // near the start can affect all that follows.
  Bytes multi;
  ASSERT_TRUE(encoder.Encode(FullSink(), multi).has_value());
  ASSERT_TRUE(encoder.Encode(NodeMeta{1, 7331, true}, multi).has_value());
  ASSERT_TRUE(encoder.Encode(std::vector<std::string>{"a", "bc"}, multi).has_value());
  const std::vector<Bytes> seeds = {EncodeFresh(NodeMeta{1, 7331, true}),
                                    EncodeFresh(Rank0{"65432", "0123456789abcdef0123456789abcdef"}),
                                    EncodeFresh(FullSink()), kGoNodeMetaWithExtras, multi};
  // The seed is fixed and the generator's sequence is set by the standard, so a failing iteration
  // can be repeated.
  std::mt19937 rng(20240611);
  // Bytes at the edges of the number format: 7F is the last one-byte value, F8 announces the
  // longest allowed integer, F7 one byte more than that, and FF a single byte.
  const std::uint8_t specials[] = {0x00, 0x01, 0x02, 0x7F, 0x80, 0x81, 0xF7, 0xF8, 0xFE, 0xFF};
  int successes = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    Bytes b = seeds[iter % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    // Erasing or cutting can leave nothing behind, and the remainder by b.size() below must not be
    // taken with a size of 0.
    for (int e = 0; e < edits && !b.empty(); ++e) {
      std::size_t at = rng() % b.size();
      switch (rng() % 6) {
        case 0:
          b[at] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          b[at] = specials[rng() % std::size(specials)];
          break;
        case 2:
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
          break;
        case 3:
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 4:
          b.resize(at);
          break;
        case 5:
          b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
      }
    }
    Decoder decoder(b);
    // The same decoder is used for up to four reads, so calls after a refused value are exercised
    // too. With five seeds and three targets, each seed meets each starting target within 15
    // iterations.
    for (int value = 0; value < 4; ++value) {
      Sink sink;
      NodeMeta meta;
      std::vector<std::string> list;
      Result<> r;
      switch ((iter + value) % 3) {
        case 0:
          r = decoder.Decode(sink);
          break;
        case 1:
          r = decoder.Decode(meta);
          break;
        default:
          r = decoder.Decode(list);
          break;
      }
      if (r) ++successes;
      // Nothing more is appended, so once the input has run out further reads could not get any
      // further. Other errors let the loop go on.
      if (!r && (r.error().Is(kEndOfStream) || r.error().Is(kTruncated))) break;
    }
  }
  // Without this the test would also pass if the decoder refused everything.
  EXPECT_GT(successes, 0);
}

}  // namespace
}  // namespace ow::lib::gob
