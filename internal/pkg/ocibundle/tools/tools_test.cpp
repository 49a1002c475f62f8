// Root-confined path joins, removal that stops at mounts, exact modes, and loop devices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/pkg/ocibundle/tools/loop.h"
#include "internal/pkg/osfs/host.h"
#include "tests/support/base_testing.h"
#include "tests/support/testing.h"

namespace ow::ocibundle::tools {
namespace {

using ow::base_testing::ModeOf;
using ow::testing::ReadFile;
using ow::testing::TempDir;

// Each wanted path is spelled out under root, so a link or ".." that led outside would show up as
// a different string. The link targets need not exist: "/srv/passwd" is never created, and
// "missing/a/../b" shows that absent components are joined by name.
TEST(SecureJoin, StaysInsideTheRoot) {
  TempDir dir;
  const std::string root = dir / "root";
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/etc").c_str(), 0755);
  ::symlink("/srv/passwd", (root + "/etc/passwd").c_str());
  ::symlink("../../../../..", (root + "/etc/up").c_str());
  ::symlink("loop2", (root + "/loop1").c_str());
  ::symlink("loop1", (root + "/loop2").c_str());
  ::symlink("/etc", (root + "/abs").c_str());
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/etc/passwd", root + "/srv/passwd"},  // an absolute target starts at the root
      {"/../../etc/hosts", root + "/etc/hosts"},
      {"/etc/up/etc/shadow", root + "/etc/shadow"},
      {"/abs/passwd", root + "/srv/passwd"},
      {"missing/a/../b", root + "/missing/b"},
      {"", root},
  };
  for (const auto& c : cases) {
    auto got = osfs::SecureJoin(root, c.path);
    ASSERT_TRUE(got.has_value()) << c.path;
    EXPECT_EQ(*got, c.want) << c.path;
  }
  // loop1 and loop2 point at each other, so following them never reaches a real path and the join
  // has to give up with an error.
  EXPECT_FALSE(osfs::SecureJoin(root, "/loop1/x").has_value());
}

TEST(Files, ExactModesWhateverTheUmask) {
  TempDir dir;
  // With this umask a plain mkdir or open would create everything with mode 0 (0755 & ~0777 = 0),
  // so the modes checked below can only come from the helpers setting them explicitly.
  ow::base_testing::UmaskGuard umask(0777);
  ASSERT_TRUE(osfs::MakeDirAll(dir / "a/b/c", 0755).has_value());
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(dir / d), 0755u) << d;
  ASSERT_TRUE(osfs::WriteFile(dir / "a/f", "data", 0644).has_value());
  EXPECT_EQ(ModeOf(dir / "a/f"), 0644u);
  EXPECT_EQ(ReadFile(dir / "a/f"), "data");
  ASSERT_TRUE(osfs::CreateEmptyFile(dir / "a/e", 0600).has_value());
  EXPECT_EQ(ModeOf(dir / "a/e"), 0600u);
  // A second creation of the same file must fail, unlike MakeDir below, which accepts a directory
  // that is already there.
  EXPECT_FALSE(osfs::CreateEmptyFile(dir / "a/e", 0600).has_value());
  // An existing directory keeps its mode.
  ::chmod((dir / "a").c_str(), 0711);
  ASSERT_TRUE(osfs::MakeDir(dir / "a", 0755).has_value());
  EXPECT_EQ(ModeOf(dir / "a"), 0711u);
}

TEST(Files, RemovalStopsAtMounts) {
  OW_REQUIRE_ROOT("needs root for a mount");
  TempDir dir;
  const std::string keep = dir.WriteFile("elsewhere/keep", "k");
  const std::string tree = dir / "tree";
  dir.WriteFile("tree/a/file", "x");
  dir.WriteFile("tree/b/file", "y");
  ::mkdir((tree + "/b/mnt").c_str(), 0755);
  // The bind mount makes "elsewhere" visible inside the tree, so a removal that crossed mounts
  // would delete the file at keep.
  ASSERT_EQ(
      ::mount((dir / "elsewhere").c_str(), (tree + "/b/mnt").c_str(), nullptr, MS_BIND, nullptr),
      0);
  // The removal reports failure because of the mount, yet it has already deleted what it could:
  // "a" is gone while "b/mnt" is still mounted. ModeOf gives 0 for a path that does not exist,
  // which is how absence is checked here.
  auto r = osfs::RemoveAllOneFilesystem(tree);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(ReadFile(keep), "k");
  EXPECT_EQ(ModeOf(tree + "/a"), 0u);
  EXPECT_TRUE(osfs::IsMountPoint(tree + "/b/mnt"));
  // Once the mount is detached the same call finishes the job, and calling it again on the missing
  // tree still succeeds.
  ASSERT_TRUE(osfs::LazyUnmount(tree + "/b/mnt").has_value());
  ASSERT_TRUE(osfs::RemoveAllOneFilesystem(tree).has_value());
  EXPECT_EQ(ModeOf(tree), 0u);
  EXPECT_TRUE(osfs::RemoveAllOneFilesystem(tree).has_value());
}

TEST(Loop, ReadOnlyAutoclearSharedAndDetached) {
  OW_REQUIRE_ROOT("loop devices need root");
  TempDir dir;
  const std::string image = dir / "image";
  {
    UniqueFd f(::open(image.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    // The file is sparse and 1 MiB long, which leaves room for the range used below: 4096 + 65536
    // = 69632 bytes.
    ASSERT_EQ(::ftruncate(f.Get(), 1 << 20), 0);
  }
  UniqueFd fd(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  auto a = CreateLoop(fd.Get(), image, 4096, 65536, true);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  // Reads a sysfs attribute of the first device without its trailing newline, so values compare as
  // plain text.
  auto attr = [&](const std::string& name) {
    std::string v = ReadFile("/sys/block/loop" + std::to_string(a->number) + "/" + name);
    return v.substr(0, v.find('\n'));
  };
  EXPECT_EQ(a->path, "/dev/loop" + std::to_string(a->number));
  EXPECT_EQ(attr("ro"), "1");
  EXPECT_EQ(attr("loop/autoclear"), "1");
  EXPECT_EQ(attr("loop/offset"), "4096");
  EXPECT_EQ(attr("loop/sizelimit"), "65536");
  EXPECT_EQ(attr("loop/backing_file"), image);
  // The same range is shared; another range or no sharing gets a device of its own.
  auto b = CreateLoop(fd.Get(), image, 4096, 65536, true);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->number, a->number);
  // c differs from a only in its offset and d only in asking for no sharing, so each of the two
  // conditions for reuse is tested by itself.
  auto c = CreateLoop(fd.Get(), image, 0, 65536, true);
  auto d = CreateLoop(fd.Get(), image, 4096, 65536, false);
  ASSERT_TRUE(c.has_value() && d.has_value());
  EXPECT_NE(c->number, a->number);
  EXPECT_NE(d->number, a->number);
  const int numbers[] = {a->number, c->number, d->number};
  // a and b are separate descriptors on one device, so the kernel can clear it only after both are
  // closed.
  a->fd.Reset();
  b->fd.Reset();
  c->fd.Reset();
  d->fd.Reset();
  // Autoclear: once the last holder is gone the devices are free again.
  for (int n : numbers) {
    const std::string backing = "/sys/block/loop" + std::to_string(n) + "/loop/backing_file";
    bool gone = false;
    // The kernel may finish clearing a device some time after the last close, so this polls for up
    // to 1500 * 20 ms = 30 seconds. The backing_file entry exists only while a device is attached.
    for (int i = 0; i < 1500 && !gone; ++i) {
      gone = ::access(backing.c_str(), F_OK) != 0;
      if (!gone) ::usleep(20000);
    }
    EXPECT_TRUE(gone) << n;
    // The device is normally unattached by now, and DetachLoop counts the resulting ENXIO as
    // success.
    EXPECT_TRUE(DetachLoop(n).has_value());
  }
  // A negative offset is refused before the image is examined or a device is sought.
  auto bad = CreateLoop(fd.Get(), image, -1, 10, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "failed to attach image " + image + ": bad partition range");
}

}  // namespace
}  // namespace ow::ocibundle::tools
