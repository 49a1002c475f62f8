/*
 * Drives CopyDetachable with scripted lambdas instead of descriptors. The table test replays a
 * list of reads and compares the exact sequence of writes and the way the copy ended. The second
 * test makes the source, then the destination, fail and checks which error text comes back.
 */
#include "internal/pkg/iostream/detach.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ow::iostream {
namespace {

struct Case {
  const char* name;
  std::string keys;
  std::vector<std::string> reads;  // one read each, then end of input
  // One entry per call of the writer, so the grouping counts too: a held 0x10 followed by z must
  // arrive as one write of two bytes, not as two writes.
  std::vector<std::string> writes;
  bool detached;
};

TEST(CopyDetachable, DetachesOnlyOnKeysReadOneByOne) {
  const std::vector<Case> cases = {
      {"plain copy", "\x04", {"ab", "c"}, {"ab", "c"}, false},
      {"ctrl-d alone", "\x04", {"ab", "\x04", "after"}, {"ab"}, true},
      {"ctrl-d inside a paste is data", "\x04", {"a\x04b"}, {"a\x04b"}, false},
      {"default keys", "", {"x", "\x10", "\x11"}, {"x"}, true},
      {"broken sequence is written with the read that broke it",
       "",
       {"\x10", "z", "\x10", "\x11"},
       {"\x10z"},
       true},
      {"first key twice", "", {"\x10", "\x10"}, {"\x10\x10"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t next = 0;
    std::vector<std::string> writes;
    const ReadFunc src = [&](char* buffer, std::size_t size) -> Result<std::size_t> {
      if (next == c.reads.size()) return std::size_t{0};
      const std::string& r = c.reads[next++];
      EXPECT_LE(r.size(), size);
      r.copy(buffer, r.size());
      return r.size();
    };
    const WriteFunc dst = [&](std::string_view data) -> Result<std::size_t> {
      // Makes a string of its own from the view, since the bytes behind it may change with the
      // next read.
      writes.emplace_back(data);
      return data.size();
    };
    auto r = CopyDetachable(dst, src, c.keys);
    EXPECT_EQ(writes, c.writes);
    if (c.detached) {
      // Fatal, unlike the other checks, because the lines below read the error, which a success
      // does not have.
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(kDetachError));
      EXPECT_EQ(r.error().Text(), "detached from container");
    } else {
      EXPECT_TRUE(r) << r.error().Text();
    }
  }
}

TEST(CopyDetachable, FailuresEndTheCopy) {
  EXPECT_EQ(CopyDetachable(nullptr, nullptr, "").error().Text(), "src/dst reader/writer nil");
  int reads = 0;
  const ReadFunc one = [&](char* buffer, std::size_t) -> Result<std::size_t> {
    if (reads++ > 0) return Fail("read: input/output error");
    buffer[0] = 'a';
    return std::size_t{1};
  };
  const WriteFunc ok = [](std::string_view d) -> Result<std::size_t> { return d.size(); };
  std::int64_t written = 0;
  EXPECT_EQ(CopyDetachable(ok, one, "\x04", &written).error().Text(), "read: input/output error");
  // The byte written before the read failed is still reported.
  EXPECT_EQ(written, 1);
  // Without the reset the source would fail at once and the writer under test would not be
  // reached.
  reads = 0;
  const WriteFunc failing = [](std::string_view) -> Result<std::size_t> { return Fail("EOF"); };
  EXPECT_EQ(CopyDetachable(failing, one, "\x04").error().Text(), "EOF");
  reads = 0;
  // Claims success but takes 0 of the 1 byte offered.
  const WriteFunc shorter = [](std::string_view) -> Result<std::size_t> { return std::size_t{0}; };
  EXPECT_EQ(CopyDetachable(shorter, one, "\x04").error().Text(), "short write");
}

}  // namespace
}  // namespace ow::iostream
