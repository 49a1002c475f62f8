#include "lib/base/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ow {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "ow-atomic-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename());
    return names;
  }

 private:
  fs::path path_;
};

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string Read(const std::string& path) {
  std::ostringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

TEST(WriteFileAtomicTest, ModesAndContents) {
  TempDir dir;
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
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = dir / ("f" + std::to_string(i++));
    if (c.existing != 0) {
      std::ofstream(path) << "old contents, longer than the new ones";
      ASSERT_EQ(::chmod(path.c_str(), c.existing), 0);
    }
    ASSERT_TRUE(WriteFileAtomic(path, "new", c.options)) << path;
    EXPECT_EQ(Read(path), "new") << path;
    EXPECT_EQ(ModeOf(path), c.want) << path;
  }
  EXPECT_EQ(dir.Entries().size(), std::size(cases));  // no temporary file left
}

TEST(WriteFileAtomicTest, FailuresKeepTheOldFileAndLeaveNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir / "state";
  ASSERT_TRUE(WriteFileAtomic(path, "old"));

  // A write that stops short: the file size limit of this process.
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = old_limit;
  limit.rlim_cur = 10;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  auto big = WriteFileAtomic(path, std::string(1000, 'x'), {.temp_prefix = "tmp-"});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Text().starts_with("write " + (dir / "tmp-"))) << big.error().Text();
  EXPECT_TRUE(big.error().Text().ends_with(": file too large")) << big.error().Text();
  EXPECT_EQ(Read(path), "old");
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"state"});

  ASSERT_TRUE(fs::create_directory(dir / "sub"));
  auto over_dir = WriteFileAtomic(dir / "sub", "x");
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(over_dir.error().Text(), "open " + (dir / "sub") + ": is a directory");
  EXPECT_TRUE(fs::is_empty(dir / "sub"));

  auto no_dir = WriteFileAtomic(dir / "none/x", "x");
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().Text().starts_with("open " + (dir / "none/.x.tmp-")))
      << no_dir.error().Text();
  EXPECT_TRUE(no_dir.error().Text().ends_with(": no such file or directory"));
}

}  // namespace
}  // namespace ow
