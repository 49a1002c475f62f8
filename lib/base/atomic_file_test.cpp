/*
 * Runs WriteFileAtomic on real files in a temporary directory. One test goes through the mode
 * options with and without an existing target; the other provokes failures at different steps.
 * Both also list the directory afterwards, since a leftover temporary file would show up there.
 */
#include "lib/base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/base_testing.h"
#include "tests/support/testing.h"

namespace ow {
namespace {

namespace fs = std::filesystem;

using base_testing::FileSizeLimit;
using base_testing::ModeOf;
using base_testing::RawEntries;
using base_testing::ReadRaw;
using ow::testing::TempDir;
using base_testing::UmaskGuard;

TEST(WriteFileAtomicTest, ModesAndContents) {
  TempDir dir;
  // A mask this strict takes away even the owner's write bit, so the cases can tell a masked mode
  // from an exact one: 0600 without 0277 is 0400.
  UmaskGuard mask(0277);
  struct Case {
    WriteFileOptions options;
    mode_t existing;  // 0: no file before
    mode_t want;
  } cases[] = {
      {{.mode = 0600}, 0, 0600},                           // exact, whatever the mask
      {{.mode = 0644}, 0640, 0644},                        // an existing file gets it too
      {{.mode = 0600, .mode_less_umask = true}, 0, 0400},  // as open would make it
      {{.mode = 0600, .keep_existing_mode = true}, 0604, 0604},
      {{.mode = 0600, .mode_less_umask = true, .keep_existing_mode = true}, 0600, 0600},
      {{.mode = 0640, .keep_existing_mode = true}, 0, 0640},  // nothing to keep
      // Not flushed: written and renamed the same way.
      {{.mode = 0600, .mode_less_umask = true, .keep_existing_mode = true, .sync = false},
       0604,
       0604},
      {{.mode = 0640, .sync = false}, 0, 0640},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = dir / ("f" + std::to_string(i++));
    if (c.existing != 0) {
      // The longer old text would leave a tail behind if the target were overwritten in place. The
      // mask applies to this file too, so chmod sets the mode the case asks for.
      std::ofstream(path) << "old contents, longer than the new ones";
      ASSERT_EQ(::chmod(path.c_str(), c.existing), 0);
    }
    ASSERT_TRUE(WriteFileAtomic(path, "new", c.options)) << path;
    EXPECT_EQ(ReadRaw(path), "new") << path;
    EXPECT_EQ(ModeOf(path), c.want) << path;
  }
  EXPECT_EQ(RawEntries(dir.Path()).size(), std::size(cases));  // no temporary file left
}

TEST(WriteFileAtomicTest, FailuresKeepTheOldFileAndLeaveNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir / "state";
  ASSERT_TRUE(WriteFileAtomic(path, "old"));

  // A write that stops short.
  Result<> big;
  {
    // The limit covers only this block, so the later writes are not affected. 1000 bytes do not
    // fit in 10, so the write step fails after the temporary file has been created.
    FileSizeLimit limit(10);
    big = WriteFileAtomic(path, std::string(1000, 'x'), {.temp_prefix = "tmp-"});
  }
  ASSERT_FALSE(big);
  // The error names the temporary file, which also shows that the custom prefix was used.
  EXPECT_TRUE(big.error().Text().starts_with("write " + (dir / "tmp-"))) << big.error().Text();
  EXPECT_TRUE(big.error().Text().ends_with(": file too large")) << big.error().Text();
  EXPECT_EQ(ReadRaw(path), "old");
  EXPECT_EQ(RawEntries(dir.Path()), std::vector<std::string>{"state"});

  ASSERT_TRUE(fs::create_directory(dir / "sub"));
  auto over_dir = WriteFileAtomic(dir / "sub", "x");
  ASSERT_FALSE(over_dir);
  // The directory is noticed before a temporary file is opened, so the error names the target
  // itself.
  EXPECT_EQ(over_dir.error().Text(), "open " + (dir / "sub") + ": is a directory");
  EXPECT_TRUE(fs::is_empty(dir / "sub"));

  // A missing parent directory looks to stat just like a missing target, so the call goes on and
  // fails only when it opens the temporary file, here under the default prefix.
  auto no_dir = WriteFileAtomic(dir / "none/x", "x");
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().Text().starts_with("open " + (dir / "none/.x.tmp-")))
      << no_dir.error().Text();
  EXPECT_TRUE(no_dir.error().Text().ends_with(": no such file or directory"));
}

}  // namespace
}  // namespace ow
