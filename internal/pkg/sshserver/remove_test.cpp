/*
 * Exercises the textual path check on its own, then the removal against a real directory tree. The
 * fixture builds an "allowed" directory, used as the sole location, beside an "outside" directory
 * whose files act as sentinels. The tests plant links between the two, remove paths through the
 * fixture's helper and then check what went and that the sentinels survived. No test deletes
 * anything under the default locations, since those are passed to the textual check alone.
 */
#include "internal/pkg/sshserver/remove.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace ow::sshserver {
namespace {

namespace fs = std::filesystem;

// Spelled out in full rather than built from kRemoveLocations, so a change to the list, its order
// or the separator fails the test.
const char kRefusal[] =
    "remove is authorized only at the location: /var/lib/orbweave/, /root/.config/containers/";

TEST(CheckRemovePath, CleansLexicallyAndNeedsAnAllowedPrefix) {
  struct Case {
    std::string arg;
    std::string cleaned;  // empty: refused
  };
  // "/var/lib/orbweave/../../etc" cleans to "/var/etc" and so matches no location, while
  // "/var/lib/orbweaver/x" fails on the slash that ends the prefix.
  const Case cases[] = {
      {"/var/lib/orbweave/x", "/var/lib/orbweave/x"},
      {"/var/lib/orbweave//a/./b/../c/", "/var/lib/orbweave/a/c"},
      {"/root/.config/containers/storage", "/root/.config/containers/storage"},
      {"/var/lib/orbweave/../../etc", ""},
      {"/var/lib/orbweave/x/../../../etc/passwd", ""},
      {"/var/lib/orbweave/", ""},  // the location itself: no trailing separator once cleaned
      {"/var/lib/orbweave", ""},
      {"/var/lib/orbweave/..", ""},
      {"/var/lib/orbweaver/x", ""},
      {"var/lib/orbweave/x", ""},
      {"/root/.config/containers", ""},
      {"/etc/passwd", ""},
  };
  for (const auto& c : cases) {
    auto r = CheckRemovePath(c.arg);
    if (c.cleaned.empty()) {
      ASSERT_FALSE(r) << c.arg;
      EXPECT_EQ(r.error().Text(), kRefusal);
    } else {
      ASSERT_TRUE(r) << c.arg << ": " << r.error().Text();
      EXPECT_EQ(*r, c.cleaned);
    }
  }
}

// A location (a directory of the test's own) and a place outside it.
class RemoveBeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/ow-remove-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    fs::create_directories(base_ / "allowed");
    fs::create_directories(base_ / "outside" / "dir");
    Write(base_ / "outside" / "keep");
    Write(base_ / "outside" / "dir" / "keep");
    // The trailing slash is required: RemoveBeneath cuts off the location's last character to get
    // the directory to open.
    location_ = (base_ / "allowed").string() + "/";
    // This is a view into location_, which must therefore stay unchanged for as long as locations_
    // is used.
    locations_[0] = location_;
  }
  void TearDown() override { fs::remove_all(base_); }

  static void Write(const fs::path& p) { std::ofstream(p) << "data"; }
  fs::path In(const std::string& rel) const { return base_ / "allowed" / rel; }
  Result<void> Remove(const std::string& rel) const {
    return RemoveBeneath(location_ + rel, locations_);
  }
  bool OutsideIntact() const {
    return fs::exists(base_ / "outside" / "keep") && fs::exists(base_ / "outside" / "dir" / "keep");
  }

  fs::path base_;
  std::string location_;
  std::array<std::string_view, 1> locations_;
};

TEST_F(RemoveBeneathTest, RemovesATreeAndMissingPathsAreNoError) {
  fs::create_directories(In("x/a/b"));
  Write(In("x/a/b/f"));
  Write(In("x/g"));
  fs::create_directory_symlink(base_ / "outside", In("x/a/link"));
  ASSERT_TRUE(Remove("x")) << Remove("x").error().Text();
  EXPECT_FALSE(fs::exists(In("x")));
  EXPECT_TRUE(OutsideIntact());  // the link inside the tree went, not what it pointed to
  // The parent is empty here, so it is RemoveAt's first unlink that meets ENOENT; in the next case
  // resolving the parent "no/such" already does.
  EXPECT_TRUE(Remove("x"));
  EXPECT_TRUE(Remove("no/such/thing"));
  Write(In("file"));
  EXPECT_TRUE(Remove("file"));
  EXPECT_FALSE(fs::exists(In("file")));
}

TEST_F(RemoveBeneathTest, ALinkAsLastElementIsRemovedNotFollowed) {
  fs::create_directory_symlink(base_ / "outside", In("abs"));
  // A relative link target counts from the link's own directory, so this leads from "allowed" to
  // its sibling "outside".
  fs::create_directory_symlink("../outside", In("rel"));
  ASSERT_TRUE(Remove("abs"));
  ASSERT_TRUE(Remove("rel"));
  EXPECT_FALSE(fs::is_symlink(In("abs")));
  EXPECT_FALSE(fs::is_symlink(In("rel")));
  EXPECT_TRUE(OutsideIntact());
}

TEST_F(RemoveBeneathTest, LinksOnTheWayOutOfTheLocationAreRefused) {
  fs::create_directory_symlink(base_ / "outside", In("abs"));
  fs::create_directory_symlink("../outside", In("rel"));
  fs::create_directories(In("deep/er"));
  // From "deep/er", the three ".." steps reach "deep", "allowed" and the base directory, so the
  // link ends one level above the location.
  fs::create_directory_symlink("../../../outside", In("deep/er/up"));
  // In each path the link belongs to the parent part, which openat2 resolves; as a last element it
  // would simply be unlinked.
  for (const std::string rel :
       {"abs/keep", "abs/dir", "rel/keep", "rel/dir/keep", "deep/er/up/dir"}) {
    auto r = Remove(rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_EQ(r.error().Text(), "remove is authorized only at the location: " + location_);
  }
  EXPECT_TRUE(OutsideIntact());
}

TEST_F(RemoveBeneathTest, LinksThatStayInsideAreFollowed) {
  fs::create_directories(In("real/sub"));
  Write(In("real/sub/f"));
  fs::create_directory_symlink("real", In("alias"));
  // The parent "alias" resolves to "real" within the location, so "sub" is removed from there and
  // the link itself remains.
  ASSERT_TRUE(Remove("alias/sub")) << Remove("alias/sub").error().Text();
  EXPECT_FALSE(fs::exists(In("real/sub")));
  EXPECT_TRUE(fs::is_symlink(In("alias")));
}

TEST_F(RemoveBeneathTest, AFileOnTheWayIsAnError) {
  Write(In("file"));
  // The parent "file" exists but is opened with O_DIRECTORY, giving ENOTDIR, which unlike ENOENT
  // is reported.
  auto r = Remove("file/below");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("not a directory"), std::string::npos) << r.error().Text();
}

TEST_F(RemoveBeneathTest, PathsOutsideEveryLocationAreRefused) {
  auto r = RemoveBeneath((base_ / "outside" / "keep").string(), locations_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(OutsideIntact());
  // The bare location matches its own prefix but is no longer than it, so it is refused too.
  EXPECT_FALSE(RemoveBeneath(location_, locations_));
}

}  // namespace
}  // namespace ow::sshserver
