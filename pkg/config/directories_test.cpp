/*
 * Checks path building and directory creation against a temporary directory and the real file
 * system. ScopedHome and ScopedUmask change state of the whole process and restore it when they go
 * out of scope, so tests that use them must not run in parallel threads. ModeOf and IsDirectory
 * then read back what Create left on disk.
 */
#include "pkg/config/directories.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "tests/support/config_testing.h"

namespace ow::config {
namespace {

using testing::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  // Zero differs from the modes the tests expect, so a missing path fails the comparison.
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type bits and keeps permissions plus the setuid, setgid and sticky
  // bits.
  return st.st_mode & 07777;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sets HOME for one test and puts the old value back.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& home) {
    // Copied into a string because setenv may invalidate the pointer from getenv. An unset HOME
    // leaves old_ empty, which the destructor tells apart from HOME set to "".
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Makes new files and directories keep the modes asked for.
class ScopedUmask {
 public:
  // A umask of 022 removes only write permission for group and others, so 0700 reaches the disk
  // unchanged.
  ScopedUmask() : old_(::umask(022)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(StateRoot, Path) {
  EXPECT_EQ(orbweaveDirectory.Path(), "/var/lib/orbweave");
  EXPECT_EQ(orbweaveDirectory.Path(""), "/var/lib/orbweave");
  EXPECT_EQ(orbweaveDirectory.Path("compute"), "/var/lib/orbweave/compute");
  EXPECT_EQ(orbweaveDirectory.Path("image"), "/var/lib/orbweave/image");
}

TEST(StateRoot, CreateOneLevelMode0700) {
  ScopedUmask umask;
  TempDir tmp;
  const std::string root = tmp / "orbweave";
  // OrbweaveDirectory keeps only a view, so root must outlive dir.
  const OrbweaveDirectory dir(root);
  ASSERT_TRUE(dir.Create());
  EXPECT_TRUE(IsDirectory(root));
  EXPECT_EQ(ModeOf(root), 0700u);
  // Present already: left as it is.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_TRUE(dir.Create());
  EXPECT_EQ(ModeOf(root), 0755u);
}

TEST(StateRoot, ParentMustExist) {
  TempDir tmp;
  // Two levels are missing here, and a single mkdir cannot make the inner one without its parent.
  const std::string root = tmp / "missing/orbweave";
  const auto r = OrbweaveDirectory(root).Create();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "mkdir " + root + ": no such file or directory");
}

TEST(HomeConfig, PathFollowsHome) {
  {
    ScopedHome home("/home/alice");
    EXPECT_EQ(orbweaveHomeConfigDirectory.Path(), "/home/alice/.config/orbweave-agent");
    EXPECT_EQ(orbweaveHomeConfigDirectory.Path("ca-cert.pem"),
              "/home/alice/.config/orbweave-agent/ca-cert.pem");
  }
  {
    // Read at every call.
    ScopedHome home("/root/");
    EXPECT_EQ(orbweaveHomeConfigDirectory.Path(kServerKeyFile),
              "/root/.config/orbweave-agent/server-key.pem");
  }
}

TEST(HomeConfig, CreateWithParentsMode0700) {
  ScopedUmask umask;
  TempDir tmp;
  // Neither "home" nor "home/bob" exists yet, so Create has to make four levels below the
  // temporary directory.
  ScopedHome home(tmp / "home/bob");
  ASSERT_TRUE(orbweaveHomeConfigDirectory.Create());
  const std::string dir = orbweaveHomeConfigDirectory.Path();
  EXPECT_EQ(dir, tmp.Path() + "/home/bob/.config/orbweave-agent");
  for (const std::string& p : {tmp / "home", tmp / "home/bob", tmp / "home/bob/.config", dir}) {
    EXPECT_TRUE(IsDirectory(p)) << p;
    EXPECT_EQ(ModeOf(p), 0700u) << p;
  }
  ASSERT_TRUE(orbweaveHomeConfigDirectory.Create());
}

TEST(HomeConfig, FileInTheWay) {
  TempDir tmp;
  testing::WriteFile(tmp / "home/.config", "not a directory");
  ScopedHome home(tmp / "home");
  // The stat of the full path fails because ".config" is a regular file. The walk then passes
  // "home" and stops at ".config", the level the error names.
  const auto r = orbweaveHomeConfigDirectory.Create();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "mkdir " + tmp.Path() + "/home/.config: not a directory");
}

TEST(JoinPath, Cleans) {
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a", ""), "/a");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("", ".config/orbweave-agent", "x"), ".config/orbweave-agent/x");
  // An absolute second part does not restart the path: "/r//usr/local/etc" is cleaned to a single
  // slash.
  EXPECT_EQ(JoinPath("/r", "/usr/local/etc"), "/r/usr/local/etc");
  EXPECT_EQ(JoinPath("/r", "./cmd/x"), "/r/cmd/x");
}

}  // namespace
}  // namespace ow::config
