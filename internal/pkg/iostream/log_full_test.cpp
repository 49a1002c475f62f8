// The container log over a file system that fills and frees again: writes that fail do not end
// the log, the file keeps whole records and says how many bytes it lost, and the failure is
// logged once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/pkg/iostream/iostream.h"
#include "internal/pkg/logger/logger.h"
#include "tests/support/small_tmpfs_testing.h"
#include "tests/support/testing.h"

namespace ow::iostream {
namespace {

namespace fs = std::filesystem;

class MemorySink : public logger::Sink {
 public:
  Result<> Write(std::string_view entry) override {
    std::lock_guard lock(mu_);
    text_.append(entry);
    return {};
  }
  Result<> Sync() override { return {}; }
  // How many entries hold `text`.
  int Count(std::string_view text) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (size_t pos = text_.find(text); pos != std::string::npos; pos = text_.find(text, pos + 1)) {
      ++n;
    }
    return n;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class MemoryWriter : public Writer {
 public:
  explicit MemoryWriter(std::string* sink) : sink_(sink) {}
  Result<> Write(std::string_view data) override {
    sink_->append(data);
    return {};
  }

 private:
  std::string* sink_;
};

// The records of a log text: "stdout:<line>" (or stderr), "bad:<line>" for a line that is not
// a whole record, "unterminated:<rest>" for a cut end.
std::vector<std::string> Records(const std::string& text) {
  static const RE2 kRecord(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{0,8}[1-9])?(?:Z|[+-]\d\d:\d\d) (stdout|stderr) F (.*))");
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      out.push_back("unterminated:" + text.substr(pos));
      break;
    }
    std::string kind, content;
    const std::string line = text.substr(pos, nl - pos);
    if (RE2::FullMatch(line, kRecord, &kind, &content)) {
      out.push_back(kind + ":" + content);
    } else {
      out.push_back("bad:" + line);
    }
    pos = nl + 1;
  }
  return out;
}

// The whole records of `text` whose line is `line`, with their length.
size_t RecordBytes(const std::string& text, const std::string& line) {
  size_t bytes = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const std::string record = text.substr(pos, nl + 1 - pos);
    if (record.ends_with(" F " + line + "\n")) bytes += record.size();
    pos = nl + 1;
  }
  return bytes;
}

constexpr char kFailed[] = "container log write failed";
constexpr char kAgain[] = "container log writes succeed again";

// The file system fills under the log and frees again: the records that came meanwhile are
// counted (one cut in the middle by the full disk, one lost whole, two failing at once), the file
// holds whole records only, and once writes succeed the next record follows the note of the loss
// in the file, for its reader as for a follower. A reopen of the failing log works too.
TEST(LogStreamFullDiskTest, TheLogGoesOnOnceWritesSucceed) {
  OW_REQUIRE_ROOT("mounts a tmpfs");
  ow::testing::TempDir dir;
  const ow::testing::SmallTmpfs disk(dir / "mnt", "64k");
  ASSERT_TRUE(disk.Mounted());
  auto sink = std::make_shared<MemorySink>();
  auto logger = logger::NewJSONDebug({logger::WithOutput(sink)});
  ASSERT_TRUE(logger);
  const std::string path = disk / "c.log";
  auto made = LogStream::New(path, *logger);
  ASSERT_TRUE(made);
  LogStream& log = **made;
  std::string followed;
  ASSERT_TRUE(log.AddWatcher(std::make_unique<MemoryWriter>(&followed)));
  // A reader of the file, as the log call's follower is: it reads on from where it is.
  UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader);
  int woken = 0;
  auto reader_key = log.AddReader([&] { ++woken; });
  ASSERT_TRUE(reader_key);

  ASSERT_TRUE(log.Stdout()->Write("before\n"));
  ASSERT_TRUE(disk.Fill("filler"));
  // The file's page has room for about 4 KiB more: the first line fits, the second is cut, the
  // rest fail whole. Every write is taken, so the relay keeps the log.
  const std::string a(2000, 'a'), b(2000, 'b'), c(2000, 'c');
  ASSERT_TRUE(log.Stdout()->Write(a + "\n" + b + "\n" + c + "\n"));
  ASSERT_TRUE(log.Stderr()->Write("lost-one\n"));
  ASSERT_TRUE(log.Stdout()->Write("lost-two\nlost-three\n"));
  const std::string during = ow::testing::ReadFile(path);
  ASSERT_FALSE(during.empty());
  EXPECT_NE(during.back(), '\n') << "the full disk cut a record";
  EXPECT_EQ(sink->Count(kFailed), 1) << sink->Text();
  EXPECT_EQ(sink->Count(kAgain), 0) << sink->Text();

  fs::remove(disk / "filler");
  log.ArmReader(*reader_key);
  ASSERT_TRUE(log.Stdout()->Write("after\n"));
  EXPECT_EQ(woken, 1);
  const size_t lost = RecordBytes(followed, c) + RecordBytes(followed, "lost-one") +
                      RecordBytes(followed, "lost-two") + RecordBytes(followed, "lost-three");
  ASSERT_GT(lost, 0u);
  const std::string file = ow::testing::ReadFile(path);
  EXPECT_EQ(Records(file), (std::vector<std::string>{
                               "stdout:before", "stdout:" + a, "stdout:" + b,
                               "stderr:vuzuvivoz: " + std::to_string(lost) +
                                   " bytes of log records lost (write: no space left on device)",
                               "stdout:after"}));
  // The file only grew: a reader that read it during the failure reads on to the same whole.
  ASSERT_EQ(file.substr(0, during.size()), during);
  std::string read;
  char buf[4096];
  for (ssize_t n; (n = ::read(reader.Get(), buf, sizeof buf)) > 0;) read.append(buf, n);
  EXPECT_EQ(read, file);
  EXPECT_EQ(Records(followed).size(), 8u) << "a follower gets every record";
  EXPECT_EQ(sink->Count(kFailed), 1) << sink->Text();
  EXPECT_EQ(sink->Count(kAgain), 1) << sink->Text();
  EXPECT_NE(sink->Text().find("\"lost_bytes\":" + std::to_string(lost)), std::string::npos)
      << sink->Text();

  // Full again: a reopen empties the file (freeing its own space) and writes go on.
  ASSERT_TRUE(disk.Fill("filler"));
  ASSERT_TRUE(log.Stdout()->Write(std::string(6000, 'd') + "\n"));
  ASSERT_TRUE(log.ReOpen());
  ASSERT_TRUE(log.Stdout()->Write("reopened\n"));
  EXPECT_EQ(Records(ow::testing::ReadFile(path)), (std::vector<std::string>{"stdout:reopened"}));
  EXPECT_EQ(sink->Count(kFailed), 2) << sink->Text();
  EXPECT_EQ(sink->Count(kAgain), 2) << sink->Text();

  // A loss still there at the close is its error.
  ASSERT_TRUE(disk.Fill("filler2"));
  ASSERT_TRUE(log.Stdout()->Write(std::string(6000, 'e') + "\nunwritten\n"));
  log.RemoveReader(*reader_key);
  auto closed = log.Close();
  ASSERT_FALSE(closed);
  EXPECT_NE(
      closed.error().Text().find(" bytes of log records lost: write: no space left on device"),
      std::string::npos)
      << closed.error().Text();
  EXPECT_TRUE(log.Done());
  EXPECT_EQ(sink->Count(kFailed), 3) << sink->Text();
}

}  // namespace
}  // namespace ow::iostream
