/*
 * Checks the logger through what it writes: a manual clock and in-memory sinks replace the system
 * clock and standard error, so entries can be compared byte for byte. Fixture wires them into a
 * debug or a production logger, and a new Fixture brings a new sampler, so counts do not carry
 * over between tests. Fatal ends the process and is therefore run in death tests. The closing
 * tests call stack capture and formatting directly.
 */
#include "internal/pkg/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/logger/stack.h"

namespace {

using namespace std::chrono_literals;
using ow::logger::Bool;
using ow::logger::Duration;
using ow::logger::Err;
using ow::logger::Field;
using ow::logger::Float32;
using ow::logger::Float64;
using ow::logger::Int;
using ow::logger::Level;
using ow::logger::Logger;
using ow::logger::NamedErr;
using ow::logger::String;
using ow::logger::Uint;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Time moves only through Advance, so a test decides exactly when a sampling window ends. The
// value is atomic because several threads may log, and so read it, at once.
class FakeClock final : public ow::logger::Clock {
 public:
  explicit FakeClock(int64_t nanos) : nanos_(nanos) {}
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(nanos_.load()));
  }
  void Advance(std::chrono::nanoseconds d) { nanos_ += d.count(); }

 private:
  std::atomic<int64_t> nanos_;
};

// Stores each entry as its own string, because the view passed to Write points into a buffer that
// the logger reuses for the next entry.
class CaptureSink final : public ow::logger::Sink {
 public:
  ow::Result<> Write(std::string_view entry) override {
    std::lock_guard lock(mu_);
    // A failing write stores nothing, so a lost entry shows up only on the error output.
    if (fail_) return ow::Fail("disk on fire");
    entries_.emplace_back(entry);
    return {};
  }
  ow::Result<> Sync() override {
    ++syncs_;
    return {};
  }
  // Returns a copy made under the lock, so the result stays fixed while logging goes on.
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  void SetFail(bool fail) { fail_ = fail; }
  int Syncs() const { return syncs_; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
  bool fail_ = false;
  std::atomic<int> syncs_{0};
};

// The half second makes "ts" show a fraction, 1700000000.5, and not just whole seconds.
constexpr int64_t kStart = 1'700'000'000'500'000'000;  // 1700000000.5 s

struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kStart);
  std::shared_ptr<CaptureSink> out = std::make_shared<CaptureSink>();
  std::shared_ptr<CaptureSink> err = std::make_shared<CaptureSink>();

  Logger Debug() const {
    auto l = ow::logger::NewJSONDebug({ow::logger::WithClock(clock), ow::logger::WithOutput(out),
                                       ow::logger::WithErrorOutput(err)});
    EXPECT_TRUE(l.has_value());
    return *l;
  }
  // Fills the Config directly, since options are only taken by NewJSONDebug. Sampling stays at its
  // defaults, which the sampling tests rely on.
  Logger Production() const {
    ow::logger::Config c = ow::logger::NewProductionConfig();
    c.clock = clock;
    c.output = out;
    c.error_output = err;
    auto l = c.Build();
    EXPECT_TRUE(l.has_value());
    return *l;
  }
};

// The expected "caller" is the file's last directory and name, then the line, without the rest of
// the path.
std::string Caller(int line) { return "logger/logger_test.cpp:" + std::to_string(line); }

TEST(LoggerTest, EntryHasMembersInOrder) {
  Fixture f;
  Logger l = f.Debug().With(String("attached", "first"), Int("n", 1));
  ow::Error failure("no such file");
  // Msg takes the line of the logging call, so that call must stay on the line directly after this
  // one.
  const int line = __LINE__ + 1;
  l.Info("hello \"world\"", String("k", "v"), Err(failure), Duration("took", 1500ms));
  ASSERT_EQ(f.out->Entries().size(), 1u);
  EXPECT_EQ(f.out->Entries()[0],
            "{\"level\":\"info\",\"ts\":1700000000.5,\"caller\":\"" + Caller(line) +
                "\",\"msg\":\"hello \\\"world\\\"\",\"attached\":\"first\",\"n\":1,\"k\":\"v\","
                "\"error\":\"no such file\",\"took\":1.5}\n");
}

TEST(LoggerTest, NameComesAfterTime) {
  Fixture f;
  ow::logger::Config c = ow::logger::NewProductionConfig();
  c.clock = f.clock;
  // Build quotes the name set below, and Core::Write places it between "ts" and "caller".
  c.output = f.out;
  c.name = "agent";
  auto l = c.Build();
  ASSERT_TRUE(l.has_value());
  l->Warn("w");
  ASSERT_EQ(f.out->Entries().size(), 1u);
  EXPECT_THAT(
      f.out->Entries()[0],
      StartsWith("{\"level\":\"warn\",\"ts\":1700000000.5,\"logger\":\"agent\",\"caller\":"));
}

TEST(LoggerTest, FieldValueForms) {
  struct Case {
    Field field;
    std::string json;
  };
  ow::Error e("boom \n line");
  const Case cases[] = {
      {String("s", "tab\there"), "\"s\":\"tab\\there\""},
      {Int("i", -42), "\"i\":-42"},
      {Uint("u", 18446744073709551615ull), "\"u\":18446744073709551615"},
      {Float64("f", 0.1), "\"f\":0.1"},
      {Float64("big", 1e21), "\"big\":1000000000000000000000"},
      {Float64("small", 1e-7), "\"small\":0.0000001"},
      {Float64("nan", std::nan("")), "\"nan\":\"NaN\""},
      {Float64("inf", -INFINITY), "\"inf\":\"-Inf\""},
      {Float32("f32", 0.1f), "\"f32\":0.1"},
      {Float32("ms", 1.234f), "\"ms\":1.234"},
      {Bool("b", true), "\"b\":true"},
      {Bool("nb", false), "\"nb\":false"},
      {Duration("d", 150ns), "\"d\":0.00000015"},
      {Duration("neg", -2s), "\"neg\":-2"},
      {Duration("zero", 0s), "\"zero\":0"},
      {Err(e), "\"error\":\"boom \\n line\""},
      {NamedErr("cause", e), "\"cause\":\"boom \\n line\""},
      {String("k\"ey", ""), "\"k\\\"ey\":\"\""},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.Debug().Info("m", c.field);
    ASSERT_EQ(f.out->Entries().size(), 1u);
    EXPECT_THAT(f.out->Entries()[0], HasSubstr(",\"msg\":\"m\"," + c.json + "}\n")) << c.json;
  }
}

TEST(LoggerTest, EveryEntryParsesAsJSON) {
  Fixture f;
  // The byte \xff is invalid UTF-8 and becomes one replacement character, \xef\xbf\xbd. The pair
  // \xe2\x82 is the start of a three-byte sequence that never ends, and each of its bytes is
  // replaced separately, giving two. The control byte \x01 must survive a round trip through
  // escaping.
  f.Debug().Error("bad \x01 byte \xff and \xe2\x82", String("\x7f", "\u2028"));
  ASSERT_EQ(f.out->Entries().size(), 1u);
  nlohmann::json j = nlohmann::json::parse(f.out->Entries()[0]);
  EXPECT_EQ(j["msg"], "bad \x01 byte \xef\xbf\xbd and \xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(j["\x7f"], "\u2028");
}

TEST(LoggerTest, LevelsByConfiguration) {
  struct Case {
    bool production;
    Level level;
    bool written;
  };
  const Case cases[] = {
      {true, Level::kDebug, false}, {true, Level::kInfo, true},   {true, Level::kWarn, true},
      {true, Level::kError, true},  {false, Level::kDebug, true}, {false, Level::kInfo, true},
  };
  for (const Case& c : cases) {
    Fixture f;
    Logger l = c.production ? f.Production() : f.Debug();
    EXPECT_EQ(l.Enabled(c.level), c.written);
    // Log takes a level chosen at run time and does the same check as Enabled, so both must agree
    // with the table.
    l.Log(c.level, "entry", {});
    ASSERT_EQ(f.out->Entries().size(), c.written ? 1u : 0u);
    if (c.written) {
      EXPECT_THAT(f.out->Entries()[0],
                  StartsWith("{\"level\":\"" + std::string(ow::logger::LevelText(c.level)) + "\""));
    }
  }
}

// The default minimum level is 5, one above kFatal, so no level passes. Sync has no output to
// reach and reports success.
TEST(LoggerTest, DefaultLoggerWritesNothing) {
  Logger l;
  EXPECT_FALSE(l.Enabled(Level::kFatal));
  l.Error("nothing");
  EXPECT_TRUE(l.Sync().has_value());
}

// Kept out of line so that it has a stack frame of its own, which the trace is expected to start
// with.
[[gnu::noinline]] void LogAnError(const Logger& l) { l.Error("failed"); }

TEST(LoggerTest, StacktraceFromErrorLevel) {
  Fixture f;
  Logger l = f.Debug();
  l.Info("i");
  l.Warn("w");
  LogAnError(l);
  auto entries = f.out->Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_THAT(entries[0], Not(HasSubstr("stacktrace")));
  EXPECT_THAT(entries[1], Not(HasSubstr("stacktrace")));
  nlohmann::json j = nlohmann::json::parse(entries[2]);
  std::string trace = j["stacktrace"];
  // The trace starts at the code that logged, not inside the logger.
  EXPECT_THAT(trace, StartsWith("(anonymous namespace)::LogAnError("));
  // A frame is the function, a newline, a tab and then file:line. Cutting at the first newline
  // after the first tab leaves just the first frame.
  EXPECT_THAT(trace.substr(0, trace.find('\n', trace.find('\t'))), HasSubstr("logger_test.cpp:"));
  // "stacktrace" is the last member.
  EXPECT_THAT(entries[2], HasSubstr(",\"msg\":\"failed\",\"stacktrace\":\""));
}

TEST(LoggerTest, StacktraceLevelCanBeRaised) {
  Fixture f;
  // kError is 3 and the threshold is now 4, so the error entry stays below it.
  Logger l = f.Debug().WithStacktraceLevel(Level::kFatal);
  l.Error("e");
  ASSERT_EQ(f.out->Entries().size(), 1u);
  EXPECT_THAT(f.out->Entries()[0], Not(HasSubstr("stacktrace")));
}

// Each With returns a new handle with its own encoded text. Attached fields come first, in the
// order added, then those of the call; the repeated key "a" is written twice, not merged.
TEST(LoggerTest, WithLeavesTheOriginalUnchanged) {
  Fixture f;
  Logger base = f.Debug();
  Logger one = base.With(String("a", "1"));
  Logger two = one.With(String("b", "2"), String("a", "3"));
  base.Info("m");
  one.Info("m");
  two.Info("m", String("c", "4"));
  auto e = f.out->Entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_THAT(e[0], HasSubstr("\"msg\":\"m\"}\n"));
  EXPECT_THAT(e[1], HasSubstr("\"msg\":\"m\",\"a\":\"1\"}\n"));
  EXPECT_THAT(e[2], HasSubstr("\"msg\":\"m\",\"a\":\"1\",\"b\":\"2\",\"a\":\"3\",\"c\":\"4\"}\n"));
}

// Entries 1 to 100 are written, then number 200; 300 is never reached, which makes 101. Counting
// from zero, index 99 holds i=100 and index 100 holds i=200.
TEST(LoggerTest, SamplingKeepsFirstHundredThenEveryHundredth) {
  Fixture f;
  Logger l = f.Production();
  for (int i = 1; i <= 250; ++i) {
    l.Info("same", Int("i", i));
    f.clock->Advance(1ms);  // 250 ms in all: one window
  }
  auto e = f.out->Entries();
  ASSERT_EQ(e.size(), 101u);
  EXPECT_THAT(e[99], HasSubstr("\"i\":100}"));
  EXPECT_THAT(e[100], HasSubstr("\"i\":200}"));
}

// The clock stands still during the first burst, so all 150 entries fall in one window and 100 are
// written. At 999 ms that window is still open; at exactly 1 s a new one starts with a fresh
// count, adding another 100.
TEST(LoggerTest, SamplingWindowRestartsAfterASecond) {
  Fixture f;
  Logger l = f.Production();
  for (int i = 0; i < 150; ++i) l.Info("burst");
  EXPECT_EQ(f.out->Entries().size(), 100u);
  f.clock->Advance(999ms);
  l.Info("burst");  // still the first window: 151st
  EXPECT_EQ(f.out->Entries().size(), 100u);
  f.clock->Advance(1ms);
  for (int i = 0; i < 100; ++i) l.Info("burst");
  EXPECT_EQ(f.out->Entries().size(), 200u);
}

TEST(LoggerTest, SamplingCountsPerLevelAndMessage) {
  Fixture f;
  Logger l = f.Production();
  Logger derived = l.With(String("call", "x"));
  // Three separate counts, info "a", warn "a" and info "b", each reach exactly 100, so nothing is
  // dropped yet.
  for (int i = 0; i < 100; ++i) {
    l.Info("a");
    l.Warn("a");
    l.Info("b");
  }
  EXPECT_EQ(f.out->Entries().size(), 300u);
  // Derived loggers share the counts.
  derived.Info("a");
  // This and the derived logger's "a" are each number 101 of their count and are dropped. Only
  // "c", the first of its kind, is added, giving 301.
  l.Warn("a");
  l.Info("c");
  EXPECT_EQ(f.out->Entries().size(), 301u);
}

TEST(LoggerTest, ManyDistinctMessagesAreCountedApart) {
  Fixture f;
  Logger l = f.Production();
  // Far more messages than one bucket holds: each must still get its own count.
  for (int round = 0; round < 3; ++round) {
    // The clock does not move, so all rounds share one window. Each message is seen three times,
    // far below 100, so a drop would mean that different messages had shared a count.
    for (int m = 0; m < 1000; ++m) l.Info(std::to_string(m));
  }
  EXPECT_EQ(f.out->Entries().size(), 3000u);
}

TEST(LoggerTest, SamplingIsSafeAcrossThreads) {
  Fixture f;
  Logger l = f.Production();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) l.Info("shared");
    });
  }
  // Destroying a jthread joins it, so all entries are counted before the total is read. The total
  // is exact in any interleaving: 100 plus the 39 multiples of 100 from 200 to 4000.
  threads.clear();
  // 4000 entries: the first 100, then 200, 300, ..., 4000.
  EXPECT_EQ(f.out->Entries().size(), 139u);
}

// Logs from its destructor, which for a thread_local object runs while the thread is exiting.
struct LogsOnExit {
  Logger logger;
  ~LogsOnExit() { logger.Info("bye"); }
};

// Thread-local objects are destroyed in reverse order of construction. When "bye" is logged
// tls_buffer_gone is already set, so Core::Write builds the entry in a local buffer.
TEST(LoggerTest, EntriesFromThreadExitAreWritten) {
  Fixture f;
  Logger l = f.Debug();
  std::thread([&] {
    // Made before the thread's entry buffer, so destroyed after it.
    thread_local LogsOnExit guard{l};
    l.Info("hi");
  }).join();
  auto e = f.out->Entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_THAT(e[1], HasSubstr("\"msg\":\"bye\""));
}

// Only the main output fails. The note starts with the entry's time in UTC, where 1700000000.5 s
// is 22:13:20.5 with trailing zeros dropped, and ends with the sink's own error text.
TEST(LoggerTest, WriteFailureGoesToErrorOutput) {
  Fixture f;
  Logger l = f.Debug();
  f.out->SetFail(true);
  l.Info("lost");
  auto e = f.err->Entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_THAT(e[0], HasSubstr(" write error: disk on fire\n"));
  EXPECT_THAT(e[0], StartsWith("2023-11-14T22:13:20.5Z"));
}

TEST(LoggerTest, SyncReachesTheOutput) {
  Fixture f;
  Logger l = f.Debug();
  ASSERT_TRUE(l.Sync().has_value());
  EXPECT_EQ(f.out->Syncs(), 1);
}

TEST(LoggerTest, BuildNeedsAnOutput) {
  ow::logger::Config c = ow::logger::NewProductionConfig();
  // NewProductionConfig sets standard error as the output, so it has to be cleared to reach the
  // check in Build.
  c.output = nullptr;
  auto l = c.Build();
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Text(), "logger output is not set");
}

// No options are given, so the entry goes to standard error, which is the stream the death test
// matches. A stack trace is expected because fatal lies above the default threshold of error.
TEST(LoggerDeathTest, FatalEndsWithStatusOne) {
  EXPECT_EXIT(
      {
        auto l = ow::logger::NewJSONDebug();
        l->Fatal("going down", String("why", "test"));
      },
      ::testing::ExitedWithCode(1),
      "\\{\"level\":\"fatal\",.*\"msg\":\"going down\",\"why\":\"test\",\"stacktrace\":");
}

// The entries go to the in-memory sink of the child process, so the pattern is empty and just the
// exit status is checked.
TEST(LoggerDeathTest, FatalEndsEvenWhenSampledOut) {
  EXPECT_EXIT(
      {
        Fixture f;
        Logger l = f.Production();
        for (int i = 0; i < 100; ++i) l.Error("x");
        l.Fatal("x");
      },
      ::testing::ExitedWithCode(1), "");
}

// Frame 0 must be the function that called CaptureStack, not CaptureStack itself.
TEST(StackTest, CaptureNamesTheCaller) {
  std::vector<ow::logger::StackFrame> frames = ow::logger::CaptureStack();
  ASSERT_FALSE(frames.empty());
  EXPECT_THAT(frames[0].function, HasSubstr("StackTest_CaptureNamesTheCaller_Test::TestBody"));
  EXPECT_THAT(frames[0].file, HasSubstr("logger/logger_test.cpp"));
  EXPECT_GT(frames[0].line, 0);
}

// An empty function or file is written as "?", and the line number is left out with the unknown
// file. Frames are separated by a newline, with none after the last.
TEST(StackTest, FormatLikeGoTraces) {
  const ow::logger::StackFrame frames[] = {{"a::b()", "/x/y.cpp", 3}, {"", "", 0}};
  EXPECT_EQ(ow::logger::FormatStack(frames), "a::b()\n\t/x/y.cpp:3\n?\n\t?");
}

}  // namespace
