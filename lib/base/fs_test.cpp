/*
 * Checks error texts and kinds, whole-file reads and mount table parsing against temporary files
 * and the running process's own /proc entries, so the tests need a mounted /proc.
 */
#include "lib/base/fs.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/testing.h"

namespace ow {
namespace {

TEST(PathErrorTest, GoFormAndKinds) {
  const Error e = PathError("open", "/var/lib/x", ENOENT);
  EXPECT_EQ(e.Text(), "open /var/lib/x: no such file or directory");
  EXPECT_TRUE(e.Is(kErrNotExist));
  EXPECT_TRUE(PathError("mkdir", "/a", EEXIST).Is(kErrExist));
  EXPECT_TRUE(PathError("mkdir", "/a", EACCES).Is(kErrPermission));
  // The kind sits on the wrapped cause, and Is must find it through the path error.
  const Error wrapped = PathError("read", "/b", Error("boom").WithKind(kErrExist));
  EXPECT_EQ(wrapped.Text(), "read /b: boom");
  EXPECT_TRUE(wrapped.Is(kErrExist));
}

TEST(ReadFileTest, WholeFileProcFileAndErrors) {
  testing::TempDir dir;
  const std::string big(200000, 'x');
  EXPECT_EQ(ReadFile(dir.WriteFile("big", big)).value(), big);
  // With size 0 the buffer keeps its starting 512 bytes and the first read returns 0.
  EXPECT_EQ(ReadFile(dir.WriteFile("empty", "")).value(), "");
  // /proc files report size 0.
  auto status = ReadFile("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  auto missing = ReadFile(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "missing") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(kErrNotExist));
  // A directory can be opened read-only, so the failure comes from read and the text begins with
  // it.
  auto directory = ReadFile(dir.Path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Text(), "read " + dir.Path() + ": is a directory");
}

TEST(MountInfoTest, UnescapesOctalOnly) {
  // Three inputs have fewer than three characters after the backslash: in /not\08 it is at index
  // 4, and 4 + 3 is not below the size 7. \477 is octal, but its 319 is past 255.
  const struct {
    std::string in, out;
  } cases[] = {
      {"/plain", "/plain"},         {"/a\\040b", "/a b"},    {"/tab\\011x", "/tab\tx"},
      {"/nl\\012", "/nl\n"},        {"/bs\\134x", "/bs\\x"}, {"/not\\08", "/not\\08"},
      {"/short\\04", "/short\\04"}, {"/\\", "/\\"},          {"/hi\\477", "/hi\\477"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnescapeMountField(c.in), c.out) << c.in;
}

TEST(MountInfoTest, ParsesFieldsAroundOptionalOnes) {
  testing::TempDir dir;
  // The lines carry one, none and two optional fields before the "-".
  const std::string path = dir.WriteFile(
      "mountinfo",
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 22 7:3 / /var/lib/a\\040b ro,nodev - squashfs /dev/loop3 ro\n"
      "31 22 0:26 /sub /sys/fs/cgroup/cpu,cpuacct rw master:2 shared:7 - cgroup cgroup "
      "rw,cpu,cpuacct\n");
  const auto mounts = ReadMountInfo(path);
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].point, "/");
  EXPECT_EQ(mounts[0].fstype, "ext4");
  EXPECT_EQ(mounts[0].source, "/dev/sda1");
  EXPECT_EQ(mounts[1].point, "/var/lib/a b");
  EXPECT_EQ(mounts[1].options, "ro,nodev");
  EXPECT_EQ(mounts[1].fstype, "squashfs");
  EXPECT_EQ(mounts[1].source, "/dev/loop3");
  EXPECT_EQ(mounts[2].root, "/sub");
  EXPECT_EQ(mounts[2].fstype, "cgroup");
  EXPECT_EQ(mounts[2].super_options, "rw,cpu,cpuacct");
  EXPECT_TRUE(ReadMountInfo(dir / "missing").empty());
  // The default path is the process's own table, which lists at least its root.
  EXPECT_FALSE(ReadMountInfo().empty());
}

}  // namespace
}  // namespace ow
