#include "internal/pkg/iostream/iostream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/base_testing.h"
#include "tests/support/testing.h"

namespace ow::iostream {
namespace {

// A long run of one byte as "<byte>*<count>", so that a table stays readable.
std::string Short(const std::string& content) {
  if (content.size() > 16 && content.find_first_not_of(content[0]) == std::string::npos) {
    return content.substr(0, 1) + "*" + std::to_string(content.size());
  }
  return content;
}

// The contents of the records of a log text, in order: "stdout:<line>" or "stderr:<line>" for a
// full record, "stdout P:<piece>" for a partial one.
std::vector<std::string> Records(const std::string& text) {
  static const RE2 kRecord(
      R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d{0,8}[1-9])?(?:Z|[+-]\d\d:\d\d)) (stdout|stderr) ([FP]) (.*))");
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      out.push_back("unterminated:" + text.substr(pos));
      break;
    }
    std::string kind, tag, content;
    std::string line = text.substr(pos, nl - pos);
    if (RE2::FullMatch(line, kRecord, nullptr, &kind, &tag, &content)) {
      out.push_back(kind + (tag == "P" ? " P:" : ":") + Short(content));
    } else {
      out.push_back("bad:" + line);
    }
    pos = nl + 1;
  }
  return out;
}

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

std::string KiB(char c, size_t n) { return std::string(n * 1024, c); }

TEST(LogStreamTest, RecordsFromChunks) {
  struct Case {
    const char* name;
    std::vector<std::pair<bool, std::string>> chunks;  // (error kind, bytes)
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"split line", {{false, "hello\nwor"}, {false, "ld\n"}}, {"stdout:hello", "stdout:world"}},
      {"empty lines", {{false, "\n\n"}}, {}},
      {"three lines", {{false, "a\nb\nc\n"}}, {"stdout:a", "stdout:b", "stdout:c"}},
      {"pending at close, error first",
       {{false, "out-tail"}, {true, "err-tail"}},
       {"stderr:err-tail", "stdout:out-tail"}},
      {"kinds interleave at line ends",
       {{true, "e1\n"}, {false, "o1\n"}, {true, "e2\n"}},
       {"stderr:e1", "stdout:o1", "stderr:e2"}},
      {"a line of 16 KiB is one record", {{false, KiB('a', 16) + "\n"}}, {"stdout:a*16384"}},
      {"16 KiB, then its newline in the next chunk",
       {{false, KiB('a', 16)}, {false, "\n"}},
       {"stdout:a*16384"}},
      {"a longer line goes in 16 KiB pieces, the last one full",
       {{false, KiB('b', 40) + "\nnext\n"}},
       {"stdout P:b*16384", "stdout P:b*16384", "stdout:b*8192", "stdout:next"}},
      {"pieces made across chunks",
       {{false, KiB('c', 10)}, {false, KiB('c', 10)}, {false, KiB('c', 10) + "\n"}},
       {"stdout P:c*16384", "stdout:c*14336"}},
      {"one byte past 16 KiB", {{false, KiB('d', 16) + "d\n"}}, {"stdout P:d*16384", "stdout:d"}},
      {"a long line pending at close",
       {{false, KiB('e', 20)}},
       {"stdout P:e*16384", "stdout:e*4096"}},
      {"each kind keeps its own pending line",
       {{false, KiB('o', 10)}, {true, KiB('r', 17)}, {false, KiB('o', 10) + "\n"}},
       {"stderr P:r*16384", "stdout P:o*16384", "stdout:o*4096", "stderr:r*1024"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ow::testing::TempDir dir;
    std::string path = dir.WriteFile("c.log", "old content that goes\n", 0600);
    auto log = LogStream::New(path);
    ASSERT_TRUE(log);
    EXPECT_EQ(ow::testing::ReadFile(path), "");
    for (const auto& [err, bytes] : c.chunks) {
      Writer* w = err ? (*log)->Stderr() : (*log)->Stdout();
      ASSERT_TRUE(w->Write(bytes));
    }
    ASSERT_TRUE((*log)->Close());
    EXPECT_EQ(Records(ow::testing::ReadFile(path)), c.want);
    EXPECT_EQ(base_testing::ModeOf(path), 0600u);
  }
}

TEST(LogStreamTest, FollowersReopenAndClose) {
  ow::testing::TempDir dir;
  std::string path = dir / "f.log";
  auto log = *LogStream::New(path);
  ASSERT_TRUE(log->Stdout()->Write("before\n"));
  std::string followed;
  auto remove = log->AddWatcher(std::make_unique<MemoryWriter>(&followed));
  ASSERT_TRUE(remove);
  ASSERT_TRUE(log->Stdout()->Write("during\n"));
  ASSERT_TRUE(log->ReOpen());
  ASSERT_TRUE(log->Stdout()->Write("after reopen\n"));
  (*remove)();
  ASSERT_TRUE(log->Stdout()->Write("unseen\n"));
  EXPECT_EQ(Records(ow::testing::ReadFile(path)),
            (std::vector<std::string>{"stdout:after reopen", "stdout:unseen"}));
  EXPECT_FALSE(log->Done());
  ASSERT_TRUE(log->Close());
  EXPECT_TRUE(log->Done());
  log->WaitDone();
  EXPECT_EQ(Records(followed), (std::vector<std::string>{"stdout:during", "stdout:after reopen"}));
  auto late = log->AddWatcher(std::make_unique<MemoryWriter>(&followed));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "log stream is closed");
  (*remove)();  // after close: nothing happens
}

// A follower that keeps each chunk's records and gives the storage back, as the log call's does.
class GivingBackWriter : public Writer {
 public:
  explicit GivingBackWriter(std::string* sink) : sink_(sink) {}
  Result<> Write(std::string_view data) override {
    sink_->append(data);
    return {};
  }
  Result<> WriteOwned(std::string&& data) override {
    sink_->append(data);
    GiveBackRecords(std::move(data));
    return {};
  }

 private:
  std::string* sink_;
};

// Record buffers go round between the relay and a follower: each chunk's records reach the file
// and the follower once, whatever the chunk before held.
TEST(LogStreamTest, RecordBuffersGivenBackCarryNothingOver) {
  ow::testing::TempDir dir;
  std::string path = dir / "r.log";
  auto log = *LogStream::New(path);
  std::string followed;
  ASSERT_TRUE(log->AddWatcher(std::make_unique<GivingBackWriter>(&followed)));
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += std::string(99, static_cast<char>('a' + i % 26)) + "\n";
  const std::vector<std::string> chunks = {lines, "x\n", lines + "tail", "-end\n", lines, "y\n"};
  std::vector<std::string> want;
  for (int round = 0; round < 2; ++round) {
    for (const auto& chunk : chunks) ASSERT_TRUE(log->Stdout()->Write(chunk));
  }
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 3; ++k) {
      for (int i = 0; i < 3000; ++i) {
        want.push_back("stdout:" + Short(std::string(99, static_cast<char>('a' + i % 26))));
      }
      want.push_back(k == 0 ? "stdout:x" : k == 1 ? "stdout:tail-end" : "stdout:y");
    }
  }
  ASSERT_TRUE(log->Close());
  const std::string file = ow::testing::ReadFile(path);
  EXPECT_EQ(Records(file), want);
  EXPECT_EQ(followed, file);
}

// A reader of the file is woken once per arming: by the next records, a reopen (counted) and
// the log's close (armed or not); not once removed, and not at all once the log is closed.
TEST(LogStreamTest, AnArmedReaderIsWokenOnceByRecordsReopenAndClose) {
  ow::testing::TempDir dir;
  std::string path = dir / "r.log";
  auto log = *LogStream::New(path);
  int woken = 0, other_woken = 0;
  auto reader = log->AddReader([&] { ++woken; });
  auto other = log->AddReader([&] { ++other_woken; });
  ASSERT_TRUE(reader);
  ASSERT_TRUE(other);
  ASSERT_TRUE(log->Stdout()->Write("one\n"));
  EXPECT_EQ(woken, 0) << "not armed";
  log->ArmReader(*reader);
  log->ArmReader(*reader);
  ASSERT_TRUE(log->Stdout()->Write("two\n"));
  ASSERT_TRUE(log->Stdout()->Write("three\n"));
  EXPECT_EQ(woken, 1);

  const uint64_t reopens = log->Reopens();
  log->ArmReader(*reader);
  ASSERT_TRUE(log->ReOpen());
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(log->Reopens(), reopens + 1);
  EXPECT_EQ(ow::testing::ReadFile(path), "");

  auto gone = log->AddReader([&] { ADD_FAILURE() << "woken once removed"; });
  log->ArmReader(*gone);
  log->RemoveReader(*gone);
  ASSERT_TRUE(log->Close());
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(other_woken, 1);
  auto late = log->AddReader([] {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "log stream is closed");
  log->RemoveReader(*reader);
}

// A follower that holds the writer inside its write until released, as a write or fsync to a
// slow disk holds it.
class HoldingWriter : public Writer {
 public:
  Result<> Write(std::string_view) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
    return {};
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool entered_ = false, released_ = false;
};

// A reader of the file asks whether the log has ended at every read: the answer does not wait
// for the writer, which holds the log through each write and the close's fsync.
TEST(LogStreamTest, ItsEndIsToldWhileTheWriterIsHeld) {
  ow::testing::TempDir dir;
  auto log = *LogStream::New(dir / "h.log");
  auto holding = std::make_unique<HoldingWriter>();
  HoldingWriter& held = *holding;
  ASSERT_TRUE(log->AddWatcher(std::move(holding)));
  std::thread writer([&] { (void)log->Stdout()->Write("slow\n"); });
  // The writer is let go and joined before any assertion, whatever they find.
  const bool entered = held.WaitEntered();
  auto asked = std::async(std::launch::async, [&] { return log->Done(); });
  const bool answered = asked.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  held.Release();
  writer.join();
  ASSERT_TRUE(entered) << "the write never reached the follower";
  ASSERT_TRUE(answered) << "Done waited for the writer";
  EXPECT_FALSE(asked.get());
  ASSERT_TRUE(log->Close());
  EXPECT_TRUE(log->Done());
}

TEST(StreamHandlerTest, RefusesNoTypeAndPipesCloseOnce) {
  auto none = StreamHandler::New(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "a handler type must be provided");
  auto pipe = NewPipeHandlerType();
  EXPECT_EQ(pipe->Support(), kInputStream | kOutputStream | kErrorStream);
  EXPECT_TRUE(pipe->Resize(10, 10));
  ASSERT_TRUE(pipe->Init());
  ASSERT_TRUE(pipe->GetDescriptors());
  ASSERT_TRUE(pipe->Close());
  auto again = pipe->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "3 errors occurred:\n\t* invalid argument\n\t* invalid argument\n\t* invalid "
            "argument\n\n");
  EXPECT_EQ(NewTerminalHandlerType("/tmp")->Support(), kInputStream | kOutputStream);
}

// On a loop and told to wait for the end, Stop returns once everything the process wrote is
// copied, however much its pipes still held when Stop was called.
TEST(StreamHandlerTest, OnALoopStopWaitsForTheEndOfTheOutput) {
  auto loop = EventLoop::New();
  ASSERT_TRUE(loop);
  auto made =
      StreamHandler::New(NewPipeHandlerType(), loop->get(), StreamHandler::LoopStop::kWaitForEnd);
  ASSERT_TRUE(made);
  StreamHandler& h = **made;
  std::string out, err;
  h.Add(NewStream(std::make_shared<MemoryWriter>(&out), std::make_shared<MemoryWriter>(&err)));
  // The process's ends, as the process would hold them after the handler let go of its own.
  const lib::ocirt::Stdio stdio = h.GetHandlerType().ProcessStdio();
  UniqueFd proc_out(::fcntl(stdio.out, F_DUPFD_CLOEXEC, 0));
  UniqueFd proc_err(::fcntl(stdio.err, F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(h.Start());
  constexpr int kChunks = 64;
  const std::string chunk(64 << 10, 'x');
  std::thread process([&] {
    FdWriter to_out(std::move(proc_out)), to_err(std::move(proc_err));
    for (int i = 0; i < kChunks; ++i) {
      EXPECT_TRUE(to_out.Write(chunk));
      EXPECT_TRUE(to_err.Write("e\n"));
    }
  });
  EXPECT_TRUE(h.Stop());
  EXPECT_EQ(out.size(), kChunks * chunk.size());
  EXPECT_EQ(err.size(), kChunks * 2u);
  process.join();
}

// A writer whose reader is the output's only one holds the relay back: while it holds its share
// the relay reads no more (the process waits on its full pipe, even once it has written all and
// hung up), and at ReadOn it reads on to the end.
TEST(StreamHandlerTest, AWriterThatHoldsBackStopsTheReadsUntilReadOn) {
  constexpr size_t kShare = 1 << 20;
  class Holding final : public Writer {
   public:
    Result<> Write(std::string_view data) override {
      got += data.size();
      return {};
    }
    bool HoldsBack() const override { return !let_go && got >= kShare; }
    std::atomic<size_t> got{0};
    std::atomic<bool> let_go{false};
  };
  auto loop = EventLoop::New();
  ASSERT_TRUE(loop);
  auto made = StreamHandler::New(NewPipeHandlerType(), loop->get(), StreamHandler::LoopStop::kCut);
  ASSERT_TRUE(made);
  StreamHandler& h = **made;
  auto writer = std::make_shared<Holding>();
  h.Add(NewStream(writer, nullptr));
  std::atomic<bool> drained{false};
  const lib::ocirt::Stdio stdio = h.GetHandlerType().ProcessStdio();
  UniqueFd proc_out(::fcntl(stdio.out, F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(h.Start());
  h.WhenDrained([&] { drained = true; });
  // Whole, with the pipe's 1 MiB: all of it is written and the pipe hangs up while held.
  constexpr size_t kWritten = 2 << 20;
  std::atomic<bool> wrote{false};
  std::thread process([&, fd = std::move(proc_out)]() mutable {
    FdWriter to_out(std::move(fd));
    EXPECT_TRUE(to_out.Write(std::string(kWritten, 'x')));
    wrote = true;
  });
  ASSERT_TRUE(ow::testing::Eventually([&] { return writer->got >= kShare; },
                                      std::chrono::seconds(10), std::chrono::milliseconds(5)));
  ASSERT_TRUE(ow::testing::Eventually([&] { return wrote.load(); }, std::chrono::seconds(10),
                                      std::chrono::milliseconds(5)));
  process.join();
  const size_t held_at = writer->got;
  EXPECT_LT(held_at, kWritten) << "the relay read on while held";
  EXPECT_FALSE(ow::testing::Eventually([&] { return writer->got != held_at || drained; },
                                       std::chrono::milliseconds(300),
                                       std::chrono::milliseconds(10)))
      << "reads went on while held";
  h.ReadOn();
  EXPECT_EQ(writer->got, held_at) << "still held back: ReadOn reads on only once it lets go";
  writer->let_go = true;
  h.ReadOn();
  EXPECT_TRUE(ow::testing::Eventually([&] { return drained.load(); }, std::chrono::seconds(10),
                                      std::chrono::milliseconds(5)));
  EXPECT_EQ(writer->got, kWritten);
  EXPECT_TRUE(h.Stop());
  h.ReadOn();  // (after Stop: nothing)
}

}  // namespace
}  // namespace ow::iostream
