/*
 * Checks FindLastNLines through an in-memory stream that records its position, counts its traffic
 * and can be told to fail. Expected positions are worked out by hand for small inputs and by a
 * forward scan for sizes around the 4096-byte block. Further tests bound the bytes read, check the
 * text and kind of errors from each stage, and cover a stream that ends earlier than its size
 * promised.
 */
#include "internal/pkg/file/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "internal/pkg/iofunc/io.h"

namespace ow::file {
namespace {

using iofunc::IoResult;
using iofunc::Whence;

// The failures of the stream carry this kind, so that the tests see whether it survives.
constexpr std::string_view kBoom = "file_test.boom";

// An in-memory stream that counts what it hands out and fails on demand.
class MemStream : public iofunc::ReadSeeker {
 public:
  explicit MemStream(std::string data) : data_(std::move(data)) {}

  // End of input is reported by a call of its own with zero bytes, not together with the last
  // data. A read may return fewer bytes than asked for, at most max_chunk_, which forces the
  // caller to loop.
  IoResult Read(std::span<char> buf) override {
    ++reads_;
    if (fail_read_) return {0, Error("read boom").WithKind(kBoom)};
    if (pos_ >= static_cast<std::int64_t>(data_.size())) return {0, iofunc::ErrEOF()};
    std::size_t n = std::min(buf.size(), data_.size() - static_cast<std::size_t>(pos_));
    n = std::min(n, max_chunk_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += static_cast<std::int64_t>(n);
    bytes_read_ += n;
    return {n, {}};
  }

  Result<std::int64_t> Seek(std::int64_t offset, Whence whence) override {
    ++seeks_;
    // seeks_ is raised before the comparison, so 1 fails the first seek, and the default 0 can
    // never match.
    if (fail_seek_at_ == seeks_) return Fail(Error("seek boom").WithKind(kBoom));
    std::int64_t base = 0;
    if (whence == Whence::kCurrent) base = pos_;
    if (whence == Whence::kEnd) base = static_cast<std::int64_t>(data_.size());
    if (base + offset < 0) return Fail("invalid argument");
    pos_ = base + offset;
    return pos_;
  }

  std::int64_t pos_ = -1;  // -1: never positioned
  std::string data_;
  std::size_t max_chunk_ = SIZE_MAX;
  bool fail_read_ = false;
  int fail_seek_at_ = 0;  // 1-based index of the seek that fails; 0: none
  int seeks_ = 0;
  int reads_ = 0;
  std::size_t bytes_read_ = 0;
};

// The expected position, by brute force.
std::int64_t Expected(const std::string& s, std::uint32_t n) {
  // The loop stops before the last byte, since a newline there separates nothing. For "a\nb\n" the
  // list is {1}: n = 1 gives 1 + 1 = 2, and n = 2 exceeds the list and gives 0.
  std::vector<std::int64_t> newlines;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '\n') newlines.push_back(static_cast<std::int64_t>(i));
  }
  if (n == 0 || n > newlines.size()) return 0;
  return newlines[newlines.size() - n] + 1;
}

// Returns where the stream stands after the search. A small max_chunk makes each block arrive in
// several pieces.
std::int64_t Position(const std::string& s, std::uint32_t n, std::size_t max_chunk = SIZE_MAX) {
  MemStream m(s);
  m.max_chunk_ = max_chunk;
  auto res = FindLastNLines(m, n);
  EXPECT_TRUE(res.has_value()) << res.error().Text();
  return m.pos_;
}

TEST(FindLastNLinesTest, SmallStreams) {
  struct Case {
    std::string data;
    std::uint32_t n;
    std::int64_t want;
  };
  // Empty lines count as lines: in "a\n\n" the newline at 2 is the final byte and is skipped, the
  // one at 1 separates, so the last line starts at 2.
  const std::vector<Case> cases = {
      {"", 0, 0},       {"", 1, 0},       {"", 7, 0},       {"a\nb\n", 1, 2},
      {"a\nb\n", 2, 0}, {"a\nb\n", 5, 0}, {"a\nb\n", 0, 0}, {"a\nb", 1, 2},
      {"a\nb", 2, 0},   {"a\n\n", 1, 2},  {"a\n\n", 2, 0},  {"\n", 1, 0},
      {"\n\n", 1, 1},   {"\n\n\n", 2, 1}, {"abc", 1, 0},    {"x\ny\nz\n", 2, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Position(c.data, c.n), c.want)
        << "data=" << testing::PrintToString(c.data) << " n=" << c.n;
  }
}

TEST(FindLastNLinesTest, FiveThousandBytesCountsEveryNewlineOnce) {
  // Newlines in the first 904 bytes (the second, partial block) and in the last
  // 4096 (the first block), plus one at S-4097, the last byte of the second block.
  std::string s(5000, 'x');
  const std::vector<std::size_t> at = {0, 10, 500, 902, 903, 904, 2000, 4000, 4998, 4999};
  for (std::size_t i : at) s[i] = '\n';
  const std::uint32_t total = static_cast<std::uint32_t>(at.size()) - 1;  // final byte excluded
  // Ten newlines less the final byte leave nine separators. Counted from the end, the ninth is the
  // one at 0, so the position is 1; asking for a tenth runs out and gives 0.
  EXPECT_EQ(Position(s, total), 1);                                       // after the first
  EXPECT_EQ(Position(s, total + 1), 0);
  EXPECT_EQ(Position(s, 1), 4999);
  EXPECT_EQ(Position(s, 5), 904);  // 4998, 4000, 2000, 904, 903 -> after 903
  EXPECT_EQ(Position(s, 6), 903);
}

TEST(FindLastNLinesTest, NewlineAtLastByteOfSecondBlockIsCounted) {
  std::string s(5000, 'x');
  // Offset 903 is just before the first block searched, which covers 904 to 4999. A search that
  // skipped a byte between blocks would miss this newline and answer 0 instead of 904.
  s[5000 - 4097] = '\n';
  EXPECT_EQ(Position(s, 1), 5000 - 4096);
  s[4999] = '\n';  // a trailing newline changes nothing
  EXPECT_EQ(Position(s, 1), 5000 - 4096);
}

TEST(FindLastNLinesTest, MatchesBruteForceAroundBlockBoundaries) {
  // The fixed seed gives the same data on every run, so a failure can be reproduced.
  std::mt19937 rng(42);
  for (std::size_t size : {1u, 2u, 4095u, 4096u, 4097u, 4098u, 8191u, 8192u, 8193u, 12289u}) {
    std::string s(size, 'x');
    for (auto& c : s) c = (rng() % 37 == 0) ? '\n' : 'x';
    std::size_t lines = std::count(s.begin(), s.end(), '\n');
    // lines also counts a newline in the final byte, so n = lines and n = lines + 1 lie at or
    // beyond the number of separators, where the answer becomes 0.
    for (std::uint32_t n : {0u, 1u, 2u, 3u, static_cast<unsigned>(lines / 2),
                            static_cast<unsigned>(lines), static_cast<unsigned>(lines + 1)}) {
      EXPECT_EQ(Position(s, n), Expected(s, n)) << "size=" << size << " n=" << n;
      // Short reads must not change the outcome.
      EXPECT_EQ(Position(s, n, 7), Expected(s, n)) << "size=" << size << " n=" << n;
    }
  }
}

TEST(FindLastNLinesTest, ReadsOnlyTheBlocksTheTailNeeds) {
  std::string s;
  while (s.size() < (1u << 20)) s += "123456789\n";  // 10-byte lines
  MemStream m(s);
  ASSERT_TRUE(FindLastNLines(m, 3).has_value());
  // Three lines of 10 bytes start 30 bytes before the end. The newline in front of them is 31
  // bytes from the end, well inside the last block, so one block of 4096 is enough.
  EXPECT_EQ(m.pos_, static_cast<std::int64_t>(s.size()) - 30);
  EXPECT_EQ(m.bytes_read_, 4096u);

  MemStream m2(s);
  ASSERT_TRUE(FindLastNLines(m2, 500).has_value());  // 5000 bytes: two blocks
  EXPECT_EQ(m2.pos_, static_cast<std::int64_t>(s.size()) - 5000);
  EXPECT_EQ(m2.bytes_read_, 2u * 4096u);
}

TEST(FindLastNLinesTest, Errors) {
  const std::string data = "a\nb\nc\n";
  {
    MemStream m(data);
    // With six bytes the search makes three seeks: to the end, to the block's start, and to the
    // answer. The index picks the stage that fails, and each stage has its own error text.
    m.fail_seek_at_ = 1;
    auto res = FindLastNLines(m, 1);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Text(), "while getting file offset: seek boom");
    EXPECT_TRUE(res.error().Is(kBoom));
  }
  {
    MemStream m(data);
    m.fail_seek_at_ = 2;
    auto res = FindLastNLines(m, 1);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Text(), "while moving file cursor: seek boom");
    EXPECT_TRUE(res.error().Is(kBoom));
  }
  {
    MemStream m(data);
    m.fail_read_ = true;
    auto res = FindLastNLines(m, 1);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Text(), "while reading file: read boom");
    EXPECT_TRUE(res.error().Is(kBoom));
  }
  {
    // The final positioning seek's failure comes back as it is.
    MemStream m(data);
    m.fail_seek_at_ = 3;
    auto res = FindLastNLines(m, 1);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().Text(), "seek boom");
    EXPECT_TRUE(res.error().Is(kBoom));
  }
}

// A stream that claims more bytes than it delivers: end of input inside a block.
class ShrunkStream : public MemStream {
 public:
  using MemStream::MemStream;
  // Only seeks from the end are inflated. They bypass the base class and so do not count in
  // seeks_.
  Result<std::int64_t> Seek(std::int64_t offset, Whence whence) override {
    if (whence == Whence::kEnd) {
      pos_ = static_cast<std::int64_t>(data_.size()) + 100 + offset;
      return pos_;
    }
    return MemStream::Seek(offset, whence);
  }
};

TEST(FindLastNLinesTest, EndOfInputBeforeBlockEndPositionsAtStart) {
  ShrunkStream m("a\nb\nc\n");
  ASSERT_TRUE(FindLastNLines(m, 1).has_value());
  // The claimed size is 106, but only 6 bytes arrive before end of input. The newlines in them are
  // not used, though the last line starts at 4, and the stream is shown from 0.
  EXPECT_EQ(m.pos_, 0);
}

}  // namespace
}  // namespace ow::file
