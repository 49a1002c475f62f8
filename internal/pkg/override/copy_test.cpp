/*
 * Checks Copy with real files and with stub streams. The file test copies the same content with
 * the kernel path allowed and with the plain loop forced, and expects equal results. The stubs
 * have no descriptor, so Copy goes straight to its loop, where a short write and a read error must
 * each come back as a failure.
 */
#include "internal/pkg/override/copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "lib/base/unique_fd.h"
#include "pkg/config/config.h"
#include "tests/support/testing.h"

namespace ow::override {
namespace {

// Takes at most `limit` bytes per call, as a full disk does.
class ShortWriter final : public Writer {
 public:
  Result<std::size_t> Write(std::span<const char> buf) override {
    return std::min<std::size_t>(buf.size(), 10);
  }
};

class FailingReader final : public Reader {
 public:
  Result<std::size_t> Read(std::span<char>) override { return Fail("read: input/output error"); }
};

TEST(Copy, SameBytesWithAndWithoutThePlainLoop) {
  testing::TempDir dir;
  std::string content;
  // 100000 bytes take four reads of the 32 KiB buffer, the last of 1696 bytes. 32768 is no
  // multiple of 26, so a lost or repeated buffer would shift the letters.
  for (int i = 0; i < 100000; ++i) content += static_cast<char>('a' + i % 26);
  const std::string src = dir.WriteFile("src", content);
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain);
    config::Set("override.default.copy", plain);
    const std::string dst = dir / (plain ? "plain" : "fast");
    UniqueFd in(open(src.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(in.Valid() && out.Valid());
    FdReader r(in.Get());
    FdWriter w(out.Get());
    auto n = Copy(w, r);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, static_cast<std::int64_t>(content.size()));
    EXPECT_EQ(testing::ReadFile(dst), content);
  }
  // The setting outlives this test's objects, so it is put back to false.
  config::Set("override.default.copy", false);
}

TEST(Copy, ShortWritesAndReadErrorsEndTheCopy) {
  testing::TempDir dir;
  const std::string src = dir.WriteFile("src", std::string(100, 'x'));
  UniqueFd in(open(src.c_str(), O_RDONLY | O_CLOEXEC));
  FdReader r(in.Get());
  ShortWriter shorty;
  // The stub takes 10 of the 100 bytes read, and Loop refuses the difference.
  auto n = Copy(shorty, r);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "short write");

  FailingReader bad;
  UniqueFd out(open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  FdWriter w(out.Get());
  auto m = Copy(w, bad);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "read: input/output error");
}

}  // namespace
}  // namespace ow::override
