/*
 * Pins down the exact bytes of the encoders and reads them back. Base64 is checked against fixed
 * pairs. The record tests spell out whole streams, a type definition followed by a value, and
 * compare them with what the encoder gives for Rank0 and for lists of strings. Type numbers are
 * handed out in order of first use in the process, so the tests that expect exact bytes encode
 * Rank0 before anything else.
 */
#include "internal/pkg/util/encoding/encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/pkg/mpi/environment.h"
#include "lib/gocompat/gocompat.h"

namespace ow::util::encoding {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, MatchesTheStandardAlphabetAndPadding) {
  // The inputs leave remainders of zero, one and two bytes. The last one reaches the end of the
  // alphabet: 0xFFFEFD splits into the indexes 63, 63, 59 and 61, hence "//79".
  const struct {
    std::string in, out;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64(Text(c.in)), c.out) << c.in;
    EXPECT_EQ(*lib::gocompat::DecodeBase64(c.out), c.in);
  }
}

// This program encodes Rank0 first, so it gets type number 65 as in the first rank.
TEST(Record, Rank0StreamByteForByte) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  const struct {
    std::string port;
    std::size_t bytes, base64;
  } cases[] = {{"45123", 88, 120}, {"7", 84, 112}};
  // The leading 0x2A counts the 42 bytes after it. In gob a definition carries the negated type
  // number, so 65 appears as 0xFF 0x81 here and as 0xFF 0x82 where it is used as a plain number.
  const Bytes definition = Concat({{0x2A, 0xFF, 0x81, 0x03, 0x01, 0x01, 0x05},
                                   Text("Rank0"),
                                   {0x01, 0xFF, 0x82, 0x00, 0x01, 0x02, 0x01, 0x04},
                                   Text("Port"),
                                   {0x01, 0x0C, 0x00, 0x01, 0x09},
                                   Text("GossipKey"),
                                   {0x01, 0x0C, 0x00, 0x00, 0x00}});
  for (const auto& c : cases) {
    const auto n = static_cast<std::uint8_t>(c.port.size());
    // The value's length is 39 bytes (0x27) plus the port: two for the type, two before the port,
    // two before the key, 32 of key and the closing zero. With the 43 bytes of definition, port
    // "45123" makes 43 + 1 + 44 = 88.
    const Bytes want = Concat({definition,
                               {static_cast<std::uint8_t>(0x27 + n), 0xFF, 0x82, 0x01, n},
                               Text(c.port),
                               {0x01, 0x20},
                               Text(key),
                               {0x00}});
    auto got = EncodeRecord(mpi::Rank0{c.port, key});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, want);
    EXPECT_EQ(got->size(), c.bytes);
    auto text = EncodeRecordBase64(mpi::Rank0{c.port, key});
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), c.base64);
    EXPECT_EQ(*text, Base64(want));

    mpi::Rank0 back;
    ASSERT_TRUE(DecodeRecord(*got, back));
    EXPECT_EQ(back.Port, c.port);
    EXPECT_EQ(back.GossipKey, key);
  }
  // 88 bytes are 29 groups of three and one byte over, which takes two pads.
  EXPECT_TRUE(EncodeRecordBase64(mpi::Rank0{"45123", key})->ends_with("=="));
}

TEST(Record, ListsOfTexts) {
  // Rank0 is this program's first type (65), as in the first rank; the list comes second (66).
  ASSERT_TRUE(EncodeRecord(mpi::Rank0{}));
  auto two = EncodeRecord(std::vector<std::string>{"a", "bc"});
  ASSERT_TRUE(two);
  // The definition is 12 bytes long and the value 9. A value that is not a struct has a zero byte
  // after its type number; then come the count 2 and each text behind its length.
  EXPECT_EQ(*two, (Bytes{0x0C, 0xFF, 0x83, 0x02, 0x01, 0x02, 0xFF, 0x84, 0x00, 0x01, 0x0C, 0x00,
                         0x00, 0x09, 0xFF, 0x84, 0x00, 0x02, 0x01, 0x61, 0x02, 0x62, 0x63}));
  auto empty = EncodeRecord(std::vector<std::string>{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(Bytes(empty->end() - 5, empty->end()), (Bytes{0x04, 0xFF, 0x84, 0x00, 0x00}));

  // The 300-byte text needs a length of more than one byte, and the empty text must keep its place
  // in the list.
  const struct {
    std::vector<std::string> words;
  } cases[] = {
      {{}}, {{"10.0.0.6", "orted", "-mca", "a", "b"}}, {{"", "h\xc3\xa9", std::string(300, 'x')}}};
  for (const auto& c : cases) {
    auto bytes = EncodeRecord(c.words);
    ASSERT_TRUE(bytes);
    std::vector<std::string> back = {"stale"};
    back.clear();
    ASSERT_TRUE(DecodeRecord(*bytes, back));
    EXPECT_EQ(back, c.words);
  }
}

TEST(Record, CutShortOrOfAnotherShapeFails) {
  auto bytes = EncodeRecord(std::vector<std::string>{"host", "cmd"});
  ASSERT_TRUE(bytes);
  std::vector<std::string> out;
  // Cuts at nothing at all, inside the type definition, and one byte before the end of the value.
  for (std::size_t keep : {std::size_t{0}, std::size_t{5}, bytes->size() - 1}) {
    EXPECT_FALSE(DecodeRecord(std::span(bytes->data(), keep), out)) << keep;
  }
  mpi::Rank0 rank0;
  EXPECT_FALSE(DecodeRecord(*bytes, rank0));
  EXPECT_FALSE(DecodeRecord(Text("not a stream at all"), out));
}

}  // namespace
}  // namespace ow::util::encoding
