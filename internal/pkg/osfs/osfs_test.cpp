/*
 * Exercises the host file system, the pattern matcher and the error helpers with GoogleTest. Tests
 * that need files build them in a TempDir of their own; a few cases read /proc/self/status and
 * /dev/null, so a Linux host is expected. Many failures are compared by their full text, so a
 * changed operation name or message breaks a test. ASSERT checks stand before a result is
 * dereferenced, because a failed one holds no value.
 */
#include "internal/pkg/osfs/osfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/pkg/osfs/glob.h"
#include "tests/support/testing.h"

namespace ow::osfs {
namespace {

using ow::testing::TempDir;

// Returns void because ASSERT_TRUE needs that, and a failure leaves only this helper, not the
// calling test. The stream's destructor flushes and closes the file, so the caller finds the data
// on disk.
void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
  ASSERT_TRUE(out.good()) << path;
}

TEST(ErrorsTest, TextsAndKinds) {
  EXPECT_EQ(ErrnoError(ENOENT).Text(), "no such file or directory");
  EXPECT_EQ(ErrnoError(ENOTDIR).Text(), "not a directory");
  EXPECT_EQ(ErrnoError(EACCES).Text(), "permission denied");
  EXPECT_EQ(ErrnoError(EISDIR).Text(), "is a directory");
  Error e = PathError("open", "/x/y", ENOENT);
  EXPECT_EQ(e.Text(), "open /x/y: no such file or directory");
  EXPECT_TRUE(IsNotExist(e));
  // The kind has to survive wrapping, since callers test for a missing file on errors that have
  // gained context on the way up.
  EXPECT_TRUE(IsNotExist(Wrap("while opening /x/y", e)));
  // ENOTDIR also means that a path lookup failed, but it must not count as a missing file.
  EXPECT_FALSE(IsNotExist(PathError("open", "/x/y", ENOTDIR)));
  EXPECT_TRUE(PathError("open", "/x", EACCES).Is(kErrPermission));
  EXPECT_TRUE(PathError("mkdir", "/x", EEXIST).Is(kErrExist));
  EXPECT_EQ(LinkError("rename", "/a", "/b", EXDEV).Text(),
            "rename /a /b: invalid cross-device link");
}

// Follows one descriptor through its life. The file holds 11 bytes, and the expected offsets below
// depend on the order of the seeks and reads.
TEST(FSTest, OpenReadSeekStatClose) {
  TempDir tmp;
  const std::string path = tmp / "data";
  WriteFile(path, "hello world");
  FS fs;
  auto opened = fs.Open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  // Open returns the narrow FSFile; the descriptor and seeking are reached only by casting to the
  // concrete type or to the Seeker interface.
  auto* file = dynamic_cast<File*>(opened->get());
  ASSERT_NE(file, nullptr);
  auto* seeker = dynamic_cast<iofunc::Seeker*>(opened->get());
  ASSERT_NE(seeker, nullptr);

  // Opened read-only and close-on-exec.
  int flags = ::fcntl(file->Fd(), F_GETFL);
  // O_RDONLY is 0 on Linux and cannot be tested as a bit, so the access mode is masked out and
  // compared.
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  EXPECT_TRUE(::fcntl(file->Fd(), F_GETFD) & FD_CLOEXEC);

  auto end = seeker->Seek(0, iofunc::Whence::kEnd);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 11);
  auto info = (*opened)->Stat();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Size(), 11);
  EXPECT_EQ(info->name, "data");
  EXPECT_TRUE(info->IsRegular());

  char buf[16];
  // The offset is still 11 from the seek to the end, as Stat does not move it, so this read finds
  // no bytes and reports the end of input.
  auto at_end = (*opened)->Read(buf);
  EXPECT_EQ(at_end.n, 0u);
  ASSERT_TRUE(at_end.err.has_value());
  EXPECT_TRUE(iofunc::IsEOF(*at_end.err));

  ASSERT_EQ(seeker->Seek(6, iofunc::Whence::kStart).value_or(-1), 6);
  // Only 5 bytes remain after offset 6, fewer than the buffer holds. A short read is a success and
  // carries no end-of-input error yet.
  auto got = (*opened)->Read(buf);
  EXPECT_FALSE(got.err.has_value());
  EXPECT_EQ(std::string(buf, got.n), "world");
  // The read left the offset at 11, and 11 - 5 = 6. value_or(-1) turns a failed seek into a plain
  // mismatch.
  ASSERT_EQ(seeker->Seek(-5, iofunc::Whence::kCurrent).value_or(-1), 6);

  // 6 - 100 is below zero, which lseek refuses with EINVAL.
  auto bad = seeker->Seek(-100, iofunc::Whence::kCurrent);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "seek " + path + ": invalid argument");

  EXPECT_TRUE((*opened)->Close().has_value());
  // The first close has given up the descriptor, so this one and the read after it must fail with
  // the closed-file text, not with a kernel error.
  auto again = (*opened)->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "close " + path + ": file already closed");
  auto after = (*opened)->Read(buf);
  ASSERT_TRUE(after.err.has_value());
  EXPECT_EQ(after.err->Text(), "read " + path + ": file already closed");
}

TEST(FSTest, OpenMissingIsNotExist) {
  TempDir tmp;
  FS fs;
  auto r = fs.Open(tmp / "missing");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "open " + (tmp / "missing") + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(r.error()));
}

TEST(FSTest, ReadFile) {
  TempDir tmp;
  FS fs;
  std::string big(100000, 'z');
  // A single odd byte deep in the data shows up blocks that are lost, repeated or put in the wrong
  // order, which a uniform string of the right length would hide.
  big[77777] = 'q';
  WriteFile(tmp / "big", big);
  WriteFile(tmp / "empty", "");
  auto r = fs.ReadFile(tmp / "big");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, big);
  auto e = fs.ReadFile(tmp / "empty");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, "");
  // Files whose size the kernel does not report are read whole too.
  auto proc = fs.ReadFile("/proc/self/status");
  ASSERT_TRUE(proc.has_value());
  EXPECT_NE(proc->find("Name:"), std::string::npos);

  auto missing = fs.ReadFile(tmp / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
  // A directory can be opened for reading, so the failure comes from the read step and the text
  // starts with "read", not "open".
  auto dir = fs.ReadFile(tmp.Path());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Text(), "read " + tmp.Path() + ": is a directory");
}

TEST(FSTest, StatFollowsSymlinks) {
  TempDir tmp;
  FS fs;
  WriteFile(tmp / "target", "abc");
  ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "link").c_str()), 0);
  auto st = fs.Stat(tmp / "link");
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->IsRegular());
  EXPECT_EQ(st->Size(), 3);
  // The facts are the target's (3 bytes, a regular file), but the name is the last element of the
  // path that was asked for.
  EXPECT_EQ(st->name, "link");

  auto dev = fs.Stat("/dev/null");
  ASSERT_TRUE(dev.has_value());
  EXPECT_TRUE(S_ISCHR(dev->Mode()));
  // On Linux /dev/null is the character device 1:3.
  EXPECT_EQ(major(dev->sys.st_rdev), 1u);
  EXPECT_EQ(minor(dev->sys.st_rdev), 3u);

  auto dir = fs.Stat(tmp.Path() + "/");
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(dir->IsDir());

  auto missing = fs.Stat(tmp / "gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "stat " + (tmp / "gone") + ": no such file or directory");
}

TEST(FSTest, ReadDirSortedByName) {
  TempDir tmp;
  FS fs;
  for (const char* n : {"c", "a", "B", "b.txt"}) WriteFile(tmp / n, "");
  ASSERT_EQ(::mkdir((tmp / "dir").c_str(), 0700), 0);
  auto r = fs.ReadDir(tmp.Path());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  std::vector<std::string> names;
  for (const auto& e : *r) names.push_back(e.name);
  // Byte order puts "B" (0x42) before "a" (0x61). It also makes "dir" the last entry and the plain
  // file "B" the first, which the two type checks below rely on.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b.txt", "c", "dir"}));
  EXPECT_TRUE(r->back().IsDir());
  EXPECT_FALSE(r->front().IsDir());

  auto file = fs.ReadDir(tmp / "a");
  ASSERT_FALSE(file.has_value());
  // The open succeeds on a plain file; turning the descriptor into a directory stream is what
  // fails, hence "readdirent" in the text.
  EXPECT_EQ(file.error().Text(), "readdirent " + (tmp / "a") + ": not a directory");
  auto missing = fs.ReadDir(tmp / "zz");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

// Covers matches, mismatches and malformed patterns. A malformed pattern must fail even where the
// name already differs: "a[" against "x" mismatches at the first byte, yet the open bracket is
// still reported.
TEST(MatchTest, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
    bool bad;
  };
  const std::vector<Case> cases = {
      {"abc", "abc", true, false},
      {"*", "abc", true, false},
      {"*c", "abc", true, false},
      {"a*", "a", true, false},
      {"a*", "abc", true, false},
      {"a*", "ab/c", false, false},
      {"a*/b", "abc/b", true, false},
      {"a*/b", "a/c/b", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true, false},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false, false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false, false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
      {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
      {"ab[c]", "abc", true, false},
      {"ab[b-d]", "abc", true, false},
      {"ab[e-g]", "abc", false, false},
      {"ab[^c]", "abc", false, false},
      {"ab[^b-d]", "abc", false, false},
      {"ab[^e-g]", "abc", true, false},
      {"a\\*b", "a*b", true, false},
      {"a\\*b", "ab", false, false},
      {"a?b", "a\u263Ab", true, false},
      {"a[^a]b", "a\u263Ab", true, false},
      {"a???b", "a\u263Ab", false, false},
      {"a[^a][^a][^a]b", "a\u263Ab", false, false},
      {"[a-\u03B6]*", "\u03B1", true, false},
      {"*[a-\u03B6]", "A", false, false},
      {"a?b", "a/b", false, false},
      {"a*b", "a/b", false, false},
      {"[\\]a]", "]", true, false},
      {"[\\-]", "-", true, false},
      {"[x\\-]", "x", true, false},
      {"[x\\-]", "-", true, false},
      {"[x\\-]", "z", false, false},
      {"[\\-x]", "x", true, false},
      {"[\\-x]", "-", true, false},
      {"[\\-x]", "a", false, false},
      {"[]a]", "]", false, true},
      {"[-]", "-", false, true},
      {"[x-]", "x", false, true},
      {"[x-]", "-", false, true},
      {"[x-]", "z", false, true},
      {"[-x]", "x", false, true},
      {"[-x]", "-", false, true},
      {"[-x]", "a", false, true},
      {"\\", "a", false, true},
      {"[a-b-c]", "a", false, true},
      {"[", "a", false, true},
      {"[^", "a", false, true},
      {"[^bc", "a", false, true},
      {"a[", "a", false, true},
      {"a[", "ab", false, true},
      {"a[", "x", false, true},
      {"a/b[", "x", false, true},
      {"*x", "xxx", true, false},
      {".*", ".hidden", true, false},
      {"*", ".hidden", true, false},
  };
  for (const auto& c : cases) {
    auto r = Match(c.pattern, c.name);
    // `match` is not looked at for a malformed pattern, as there is then no result to compare.
    if (c.bad) {
      ASSERT_FALSE(r.has_value()) << c.pattern << " " << c.name;
      EXPECT_EQ(r.error().Text(), "syntax error in pattern");
      EXPECT_TRUE(r.error().Is(kErrBadPattern));
    } else {
      ASSERT_TRUE(r.has_value()) << c.pattern << " " << c.name;
      EXPECT_EQ(*r, c.match) << c.pattern << " " << c.name;
    }
  }
}

// Runs patterns over a small tree of directories and files. Absolute patterns are used, so the
// working directory does not matter.
TEST(FSTest, Glob) {
  TempDir tmp;
  FS fs;
  // Parents stand before their children in this list, because mkdir makes one level at a time.
  for (const char* d : {"dev", "dev/d1", "dev/d2", "dev/e1", "g", "g/a", "g/a-b"}) {
    ASSERT_EQ(::mkdir((tmp / d).c_str(), 0700), 0) << d;
  }
  for (const char* f : {"dev/d1/modalias", "dev/d2/modalias", "dev/e1/modalias", "dev/d1/other",
                        "dev/.hidden", "dev/zz", "g/a/x", "g/a-b/x"}) {
    WriteFile(tmp / f, "x");
  }
  using V = std::vector<std::string>;
  struct Case {
    std::string pattern;
    V want;
  };
  const std::vector<Case> cases = {
      {tmp / "dev/*/modalias",
       V{tmp / "dev/d1/modalias", tmp / "dev/d2/modalias", tmp / "dev/e1/modalias"}},
      {tmp / "dev/d?/modalias", V{tmp / "dev/d1/modalias", tmp / "dev/d2/modalias"}},
      {tmp / "dev/[^d]*/modalias", V{tmp / "dev/e1/modalias"}},
      {tmp / "dev/*",
       V{tmp / "dev/.hidden", tmp / "dev/d1", tmp / "dev/d2", tmp / "dev/e1", tmp / "dev/zz"}},
      {tmp / "dev//d1/*", V{tmp / "dev/d1/modalias", tmp / "dev/d1/other"}},
      // Matches are ordered directory by directory, not as whole strings.
      {tmp / "g/a*/x", V{tmp / "g/a/x", tmp / "g/a-b/x"}},
      {tmp / "dev/zz", V{tmp / "dev/zz"}},  // no pattern characters: just a lookup
      {tmp / "dev/nothing", V{}},
      {tmp / "missing/*/modalias", V{}},
      {tmp / "dev/zz/*", V{}},  // a file, not a directory: ignored
  };
  for (const auto& c : cases) {
    auto r = fs.Glob(c.pattern);
    ASSERT_TRUE(r.has_value()) << c.pattern << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.pattern;
  }
  // The whole pattern is checked before any directory is read, so the lone trailing backslash in
  // the last one is reported whatever the star would match.
  for (const std::string& bad : {tmp / "dev/[", tmp / "[/x", tmp / "dev/*/a\\"}) {
    auto r = fs.Glob(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "syntax error in pattern");
  }
}

TEST(FSTest, UsableThroughTheInterfaces) {
  TempDir tmp;
  WriteFile(tmp / "f", "abc");
  FS fs;
  // This binding compiles only because the interfaces inherit FileSystem virtually, which leaves
  // FS with a single base of that type. The casts then find the optional interfaces the way
  // callers do.
  const FileSystem& base = fs;
  EXPECT_NE(dynamic_cast<const StatFS*>(&base), nullptr);
  EXPECT_NE(dynamic_cast<const ReadFileFS*>(&base), nullptr);
  EXPECT_NE(dynamic_cast<const ReadDirFS*>(&base), nullptr);
  EXPECT_NE(dynamic_cast<const GlobFS*>(&base), nullptr);
  auto f = base.Open(tmp / "f");
  ASSERT_TRUE(f.has_value());
  char buf[8];
  auto r = (*f)->Read(buf);
  EXPECT_EQ(std::string(buf, r.n), "abc");
}

}  // namespace
}  // namespace ow::osfs
