/*
 * Checks the encoder against exact wire bytes and the decoder against hand-written hex, including
 * its refusals. Hex and FromHex translate between byte vectors and the hex literals. StreamReader
 * stands for a source with no known end and, together with LimitedReader, shows how much the
 * decoder asks for and consumes before it gives up. Several tests compare whole error texts, so
 * rewording an error in the decoder means changing them as well.
 */
#include "lib/memberlist/msgpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace ow::lib::memberlist::msgpack {
namespace {

// Lower-case digits, because the expected strings are compared as text.
std::string Hex(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// Takes two digits at a time and drops an odd last one; std::stoi throws on a pair that does not
// start with a hex digit.
Bytes FromHex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

struct UintCase {
  uint64_t v;
  const char* hex;
};

// The values sit on both sides of each change of form, such as 255 in cc ff and 256 in cd 01 00.
TEST(MsgpackEncoder, UnsignedIntegersTakeTheShortestForm) {
  for (const UintCase& c : std::initializer_list<UintCase>{
           {0, "00"},
           {127, "7f"},
           {128, "cc80"},
           {255, "ccff"},
           {256, "cd0100"},
           {65535, "cdffff"},
           {65536, "ce00010000"},
           {4294967295u, "ceffffffff"},
           {4294967296u, "cf0000000100000000"},
       }) {
    Bytes out;
    // The temporary encoder writes through its reference to out, so the bytes remain after it is
    // gone.
    Encoder(out).Uint(c.v);
    EXPECT_EQ(Hex(out), c.hex) << c.v;
  }
}

struct IntCase {
  int64_t v;
  const char* hex;
};

// The pairs -32/-33, -128/-129 and -32768/-32769 straddle the points where a wider form takes
// over.
TEST(MsgpackEncoder, SignedIntegersUseUnsignedFormsWhenNotNegative) {
  for (const IntCase& c : std::initializer_list<IntCase>{
           {0, "00"},
           {200, "ccc8"},
           {-1, "ff"},
           {-32, "e0"},
           {-33, "d0df"},
           {-128, "d080"},
           {-129, "d1ff7f"},
           {-32768, "d18000"},
           {-32769, "d2ffff7fff"},
           {std::numeric_limits<int64_t>::min(), "d38000000000000000"},
       }) {
    Bytes out;
    Encoder(out).Int(c.v);
    EXPECT_EQ(Hex(out), c.hex) << c.v;
  }
}

TEST(MsgpackEncoder, StringsAndBytesUseTheRawFamilyWithoutStr8) {
  struct Case {
    size_t len;
    std::string header;
  };
  for (const Case& c : std::initializer_list<Case>{{0, "a0"},
                                                   {31, "bf"},
                                                   {32, "da0020"},
                                                   {255, "da00ff"},
                                                   {65535, "daffff"},
                                                   {65536, "db00010000"}}) {
    Bytes s(c.len, 'x');
    Bytes out;
    Encoder(out).Raw(s);
    // Two hex digits make a byte, so header.size() / 2 is the header's length. Only that much is
    // compared as text; the payload is covered by the total size below.
    EXPECT_EQ(Hex(Bytes(out.begin(), out.begin() + static_cast<long>(c.header.size() / 2))),
              c.header)
        << c.len;
    EXPECT_EQ(out.size(), c.header.size() / 2 + c.len);
  }
  Bytes out;
  Encoder e(out);
  e.BytesOrNil({});
  e.Str("");
  e.Nil();
  e.Bool(true);
  e.Bool(false);
  // The first two bytes show the difference between the calls: an empty byte slice is nil, c0,
  // while an empty string keeps its type, a0.
  EXPECT_EQ(Hex(out), "c0a0c0c3c2");
}

TEST(MsgpackEncoder, ContainerHeaders) {
  Bytes out;
  Encoder e(out);
  e.MapHeader(0);
  e.MapHeader(15);
  e.MapHeader(16);
  e.ArrayHeader(15);
  e.ArrayHeader(65536);
  // Headers alone, with no items after them: 80, 8f, de 00 10, 9f and dd 00 01 00 00. The steps
  // from 15 to 16 and from 65535 to 65536 change the form.
  EXPECT_EQ(Hex(out), "808fde00109fdd00010000");
}

TEST(MsgpackDecoder, ReadsEveryForm) {
  // {"a": [1, -1, 300, -300, nil, true, 1.5 (float64), 0.25 (float32), str8 "hi", bin8 "\x01",
  //  ext 1 {0x05}], "b": {}}
  auto v =
      Decode(FromHex("82a1619b01ffcd012cd1fed4c0c3cb3ff8000000000000ca3e800000d9026869c40101d40105"
                     "a16280"));
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(v->kind, Value::Kind::kMap);
  const Value* a = v->Find("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->items.size(), 11u);
  EXPECT_EQ(a->items[0].uint, 1u);
  EXPECT_EQ(a->items[1].sint, -1);
  EXPECT_EQ(a->items[2].uint, 300u);
  // Sent as d1 fe d4: 0xfed4 is 65236, and less 65536 that is -300.
  EXPECT_EQ(a->items[3].sint, -300);
  EXPECT_TRUE(a->items[4].IsNil());
  EXPECT_TRUE(a->items[5].boolean);
  EXPECT_EQ(a->items[6].real, 1.5);
  EXPECT_EQ(a->items[7].real, 0.25);
  EXPECT_EQ(a->items[8].kind, Value::Kind::kStr);
  EXPECT_EQ(a->items[8].bytes, (Bytes{'h', 'i'}));
  EXPECT_EQ(a->items[9].kind, Value::Kind::kBin);
  EXPECT_EQ(a->items[10].kind, Value::Kind::kExt);
  EXPECT_EQ(a->items[10].ext_type, 1);
  EXPECT_EQ(a->items[10].bytes, Bytes{5});
  ASSERT_NE(v->Find("b"), nullptr);
  EXPECT_EQ(v->Find("b")->kind, Value::Kind::kMap);
  // A missing key is a null pointer, unlike a key that is present with a nil value.
  EXPECT_EQ(v->Find("c"), nullptr);
}

TEST(MsgpackDecoder, SignedFormsHoldingNonNegativeValuesReadAsUnsigned) {
  // The eight-byte signed form holding 5, which Encoder::Int would write as the single byte 05.
  auto v = Decode(FromHex("d30000000000000005"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, Value::Kind::kUint);
  EXPECT_EQ(v->uint, 5u);
}

TEST(MsgpackDecoder, RejectsTruncatedAndInvalidInput) {
  // Fails on the descriptor byte itself. The next cases break off inside an integer, inside
  // strings and inside arrays.
  EXPECT_FALSE(Decode(FromHex("")));
  EXPECT_FALSE(Decode(FromHex("cd01")));
  EXPECT_FALSE(Decode(FromHex("a36162")));
  EXPECT_FALSE(Decode(FromHex("da0005616263")));
  EXPECT_FALSE(Decode(FromHex("9201")));
  // c1 has no meaning in msgpack.
  EXPECT_FALSE(Decode(FromHex("c1")));
  EXPECT_FALSE(Decode(FromHex("dd00000002")));
  // A length far beyond the limits fails before any allocation.
  EXPECT_FALSE(Decode(FromHex("dbffffffff")));
  EXPECT_FALSE(Decode(FromHex("ddffffffff")));
}

TEST(MsgpackDecoder, LengthsBeyondTheInputAreRefusedBeforeReading) {
  // The first length, 0x04000000, is exactly kMaxStringBytes, so it passes that cap and has to be
  // caught by the input check. In the last case three items are announced and one byte is left.
  for (const char* hex : {"db04000000", "c60000ffff", "da0400", "dcffff", "deffff01", "9301"}) {
    auto v = Decode(FromHex(hex));
    ASSERT_FALSE(v) << hex;
    EXPECT_NE(v.error().Text().find("exceeds the input"), std::string::npos)
        << hex << ": " << v.error().Text();
  }
}

TEST(MsgpackDecoder, LimitsTheObjectsOfOneValue) {
  // An array of 65535 one-element arrays: twice the objects one value may hold.
  Bytes many = FromHex("dcffff");
  // The outer array takes 65535 of the 65536 objects. The first inner array takes the last one, so
  // the second fails, and its own size of 1 is what the error names.
  for (int i = 0; i < 0xffff; ++i) {
    many.push_back(0x91);
    many.push_back(0xc0);
  }
  auto v = Decode(many);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "msgpack: container of 1 items");
  // As many nils as one value may hold.
  Bytes nils = FromHex("dcffff");
  // Uses 65535 objects, which is within the budget because the array itself is not counted.
  nils.resize(nils.size() + 0xffff, 0xc0);
  EXPECT_TRUE(Decode(nils));
}

// A stream: no end known, bytes come as they are read.
class StreamReader final : public Reader {
 public:
  explicit StreamReader(Bytes data) : data_(std::move(data)) {}
  // Left() and AtHand() keep their defaults, no bound and not at hand, which sends ReadFull down
  // its piecewise path.
  Result<void> Read(uint8_t* dst, size_t n) override {
    // Recorded before the read, so a request that then fails counts too.
    largest_read = std::max(largest_read, n);
    return span_.Read(dst, n);
  }
  size_t largest_read = 0;

 private:
  Bytes data_;
  // Must stay declared after data_: members are initialized in declaration order, and this one
  // views the bytes data_ already holds.
  SpanReader span_{data_};
};

TEST(MsgpackDecoder, StringsFromAStreamAreReadInPieces) {
  Bytes big = FromHex("db00100000");  // 1 MiB
  big.resize(big.size() + (1 << 20), 'x');
  StreamReader whole(big);
  auto v = Decode(whole);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->bytes.size(), size_t{1} << 20);
  EXPECT_LE(whole.largest_read, size_t{64} << 10);

  // A stream that announces more than it holds fails after what it holds.
  StreamReader cut(FromHex("db03ffffff61626364"));
  // The announced 0x03ffffff bytes are one below the string cap, so the length is accepted and the
  // first 64 KiB piece runs out of data.
  EXPECT_EQ(Decode(cut).error().Text(), "unexpected EOF");
  EXPECT_LE(cut.largest_read, size_t{64} << 10);

  // A limit on a stream bounds what it may announce.
  StreamReader inner(big);
  // After the five header bytes 995 remain, so the announced 1 MiB is refused with none of the
  // string read.
  LimitedReader limited(inner, 1000, "State");
  EXPECT_EQ(limited.Left(), 1000u);
  EXPECT_NE(Decode(limited).error().Text().find("exceeds the input"), std::string::npos);
  EXPECT_EQ(limited.Consumed(), 5u);
  // One byte more than the 995 still allowed.
  Bytes rest(996);
  EXPECT_EQ(limited.Read(rest.data(), rest.size()).error().Text(),
            "State is larger than limit (1000)");
}

// A message body from a stream: a length past its field's limits is refused as soon as it is
// read, before any of what it announces.
TEST(MsgpackDecoder, BodyFieldsAreRefusedAtTheirLength) {
  const FieldLimits fields[] = {{"Meta", {512, 512}}};
  // In order: the listed fields, 64 bytes and 16 items for other values, 8 bytes and 4 items for a
  // key, and 4 entries.
  const MapLimits limits{fields, {64, 16}, {8, 4}, 4};
  // A bin8 header for 255 bytes and then 510 zero digits, which are those 255 bytes: 257 bytes in
  // all.
  const std::string bin255 = "c4ff" + std::string(510, '0');
  const struct {
    std::string hex;
    std::string error;  // empty: decodes
    // Bytes consumed when Decode returns. For a refusal that ends with the offending length: 1 for
    // the map, 5 for the key, 1 for the descriptor and 4 for the length make 11 in the first case.
    size_t read;
  } cases[] = {
      {"81a44d657461c600a00000", "msgpack: field Meta: 10485760 bytes, more than the limit of 512",
       11},
      {"81a44d657461dc0258", "msgpack: field Meta: 600 items, more than the limit of 512", 9},
      // Strings within an array of the field count together.
      {"81a44d65746193" + bin255 + bin255 + "c4ff",
       "msgpack: field Meta: 765 bytes, more than the limit of 512", 1 + 5 + 1 + 2 * 257 + 2},
      {"81a14bdb00010000", "msgpack: field K: 65536 bytes, more than the limit of 64", 8},
      {"81d909", "msgpack: field key: 9 bytes, more than the limit of 8", 3},
      {"df00010000", "msgpack: message body of 65536 entries, more than the limit of 4", 5},
      {"db00001000", "msgpack: field body: 4096 bytes, more than the limit of 64", 5},
      {"82a44d657461c40203ff01c0", "", 12},
  };
  for (const auto& c : cases) {
    Bytes data = FromHex(c.hex);
    // Spare nils after each message, so a decoder that read on past a refused length would find
    // bytes and show up in Consumed().
    data.resize(data.size() + 1024, 0xc0);
    StreamReader stream(data);
    // With SIZE_MAX as its limit this reader holds nothing back and only counts.
    LimitedReader counted(stream, SIZE_MAX, "Body");
    auto v = Decode(counted, limits);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << c.hex << ": " << v.error().Text();
    } else {
      ASSERT_FALSE(v) << c.hex;
      EXPECT_EQ(v.error().Text(), c.error) << c.hex;
    }
    EXPECT_EQ(counted.Consumed(), c.read) << c.hex;
  }
}

TEST(MsgpackDecoder, LimitsNesting) {
  // 34 arrays, one inside the other; the decoder stops on reaching depth 33.
  Bytes deep(kMaxDepth + 2, 0x91);
  deep.push_back(0x00);
  EXPECT_FALSE(Decode(deep));
  // 32 arrays put the integer at depth 32, the deepest that is allowed.
  Bytes ok(kMaxDepth, 0x91);
  ok.push_back(0x00);
  EXPECT_TRUE(Decode(ok));
}

TEST(MsgpackDecoder, SpanReaderLeavesTheRest) {
  Bytes data = FromHex("01a2686901020304");
  SpanReader r(data);
  ASSERT_TRUE(Decode(r));
  ASSERT_TRUE(Decode(r));
  // The integer took one byte and the two-letter string three.
  EXPECT_EQ(r.Offset(), 4u);
  EXPECT_EQ(Bytes(r.Rest().begin(), r.Rest().end()), (Bytes{1, 2, 3, 4}));
}

TEST(MsgpackFields, ReadZeroForMissingAndNilAndCheckTypes) {
  // {"U": 70000, "N": nil, "S": "x", "B": [1, 2], "T": true, "I": -5}
  auto v = Decode(FromHex("86a155ce00011170a14ec0a153a178a142920102a154c3a149fb"));
  ASSERT_TRUE(v) << v.error().Text();
  // The same value passes or fails by the max given: 70000 fits 32 bits but not 16.
  EXPECT_EQ(*GetUint(*v, "U", 0xffffffff), 70000u);
  EXPECT_FALSE(GetUint(*v, "U", 0xffff));  // overflow
  EXPECT_EQ(*GetUint(*v, "N", 10), 0u);
  EXPECT_EQ(*GetUint(*v, "missing", 10), 0u);
  EXPECT_EQ(*GetString(*v, "S"), "x");
  EXPECT_EQ(*GetBytes(*v, "S"), Bytes{'x'});
  // The field was sent as the array 92 01 02 and not as a string.
  EXPECT_EQ(*GetBytes(*v, "B"), (Bytes{1, 2}));
  EXPECT_TRUE(*GetBool(*v, "T"));
  EXPECT_EQ(*GetInt(*v, "I"), -5);
  // A negative number is refused for its kind, before max is looked at.
  EXPECT_FALSE(GetUint(*v, "I", 10));
  EXPECT_FALSE(GetString(*v, "U"));
  EXPECT_FALSE(GetBool(*v, "U"));
}

}  // namespace
}  // namespace ow::lib::memberlist::msgpack
