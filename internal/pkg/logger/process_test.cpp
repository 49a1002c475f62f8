// The process-wide logger is fixed once made, so every test here runs its
// steps in a child process and reads what the child wrote to standard error.
#include <fcntl.h>
#include <grpc/support/log.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/pkg/logger/logger.h"
#include "tests/support/logger_child_testing.h"

namespace {

using ow::logger::GetLogger;
using ow::logger::Int;
using ow::logger::Logger;
using ow::logger::String;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kWarning[] =
    "Attempted to get logger, but logger was not initialized. Initialized a default logger.";

using ow::logger::testing::Child;
using ow::logger::testing::Require;
using ow::logger::testing::RunInChild;

std::string Caller(int line) { return "logger/process_test.cpp:" + std::to_string(line); }

// ElementsAre takes the full list: besides the debug entry, production mode must also leave out
// the "Logger Initialized" entry that debug mode writes.
TEST(ProcessLoggerTest, ProductionDropsDebug) {
  Child c = RunInChild([] {
    Require(ow::logger::Initialize(true).has_value());
    ow::logger::Debug("hidden");
    ow::logger::Info("shown", Int("n", 1));
  });
  EXPECT_EQ(c.exit_code, 0);
  EXPECT_THAT(c.Messages(), ElementsAre("shown"));
  EXPECT_EQ(c.Entries()[0]["n"], 1);
}

TEST(ProcessLoggerTest, DebugModeLogsInitialized) {
  // The offset must land on the Initialize call, which the "Logger Initialized" entry names as its
  // caller. A line added between here and that call breaks the test unless the offset grows with
  // it; the other tests that use __LINE__ depend on their layout in the same way.
  const int line = __LINE__ + 2;
  Child c = RunInChild([] {
    Require(ow::logger::Initialize(false).has_value());
    ow::logger::Debug("visible");
  });
  EXPECT_EQ(c.exit_code, 0);
  ASSERT_THAT(c.Messages(), ElementsAre("Logger Initialized", "visible"));
  EXPECT_EQ(c.Entries()[0]["level"], "debug");
  EXPECT_EQ(c.Entries()[0]["caller"], Caller(line));
}

// The second call reports success yet changes nothing: the level stays at production's, and no
// "Logger Initialized" entry appears.
TEST(ProcessLoggerTest, FirstInitializeWins) {
  Child c = RunInChild([] {
    Require(ow::logger::Initialize(true).has_value());
    Require(ow::logger::Initialize(false).has_value());
    ow::logger::Debug("still hidden");
    ow::logger::Info("done");
  });
  EXPECT_THAT(c.Messages(), ElementsAre("done"));
}

// The first GetLogger makes a debug-level logger and leaves two entries, the start-up entry and
// the warning. Initialize(true) then succeeds without raising the level, so the last debug entry
// still gets out.
TEST(ProcessLoggerTest, GetLoggerBeforeInitializeWarnsOnceAndStaysDebug) {
  const int line = __LINE__ + 2;
  Child c = RunInChild([] {
    GetLogger();
    GetLogger().Info("second get");
    Require(ow::logger::Initialize(true).has_value());
    GetLogger().Debug("debug after initialize");
  });
  EXPECT_EQ(c.exit_code, 0);
  ASSERT_THAT(c.Messages(),
              ElementsAre("Logger Initialized", kWarning, "second get", "debug after initialize"));
  auto e = c.Entries();
  EXPECT_EQ(e[1]["level"], "warn");
  // Entry 1 is the warning, and it points at the first GetLogger call rather than into the logger.
  EXPECT_EQ(e[1]["caller"], Caller(line));
}

TEST(ProcessLoggerTest, LevelFunctionNamesItsCaller) {
  const int line = __LINE__ + 3;
  Child c = RunInChild([] {
    Require(ow::logger::Initialize(true).has_value());
    ow::logger::Warn("here");
  });
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.Entries()[0]["caller"], Caller(line));
}

TEST(ProcessLoggerTest, PerCallLoggerFromContext) {
  Child c = RunInChild([] {
    Require(ow::logger::Initialize(true).has_value());
    ow::ContextPtr bare = ow::Context::Background();
    GetLogger(*bare).Info("outside");
    Logger call = GetLogger().With(String("system", "grpc"), String("grpc.method", "Ping"));
    ow::ContextPtr ctx = ow::logger::WithLogger(*bare, call);
    auto [child, cancel] = ctx->WithCancel();  // values are seen through child contexts
    GetLogger(*child).Info("inside", String("own", "x"));
    GetLogger(*child).Error("failed");
    cancel();
  });
  EXPECT_EQ(c.exit_code, 0);
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_THAT(c.lines[0], Not(HasSubstr("grpc")));
  // The closing brace right after "own" pins the order (message, the logger's fields, the entry's
  // fields) and shows that an info entry carries no stack trace.
  EXPECT_THAT(c.lines[1],
              HasSubstr("\"msg\":\"inside\",\"system\":\"grpc\",\"grpc.method\":\"Ping\","
                        "\"own\":\"x\"}"));
  // Without a trace in the context, an error entry brings its stack.
  EXPECT_THAT(c.lines[2], HasSubstr("\"stacktrace\":"));
}

TEST(ProcessLoggerTest, SilentPerCallLoggerFallsBackToProcessLogger) {
  Child c = RunInChild([] {
    Require(ow::logger::Initialize(true).has_value());
    // A default-constructed Logger in the context must not swallow the entry.
    ow::ContextPtr ctx = ow::logger::WithLogger(*ow::Context::Background(), Logger());
    GetLogger(*ctx).Info("through the process logger");
  });
  EXPECT_THAT(c.Messages(), ElementsAre("through the process logger"));
}

TEST(ProcessLoggerTest, TracedCallCarriesTraceAndFatalOnlyStacktraces) {
  Child c = RunInChild([] {
    Require(ow::logger::Initialize(true).has_value());
    ow::ContextPtr ctx = ow::logger::WithLogger(*ow::Context::Background(),
                                                GetLogger().With(String("span.kind", "server")));
    // Built on the context that already holds the logger; entries then show the logger's
    // "span.kind" first and the trace after it, the order checked below.
    ctx = ow::logger::WithTrace(*ctx, "4bf92f3577b34da6:a3ce929d0e0e4736:0:1");
    GetLogger(*ctx).Info("one");
    GetLogger(*ctx).Error("two");
    // Fatal ends the child with exit code 1, so it has to be the last step.
    GetLogger(*ctx).Fatal("three");
  });
  EXPECT_EQ(c.exit_code, 1);
  ASSERT_EQ(c.lines.size(), 3u);
  for (const auto& j : c.Entries()) {
    EXPECT_EQ(j["trace"], "4bf92f3577b34da6:a3ce929d0e0e4736:0:1");
  }
  EXPECT_THAT(c.lines[0], HasSubstr("\"span.kind\":\"server\",\"trace\":\"4bf9"));
  // Within a traced call an error goes without a stack; UntracedContextHasNoTrace checks the
  // opposite for a context without a trace.
  EXPECT_THAT(c.lines[1], Not(HasSubstr("stacktrace")));
  EXPECT_THAT(c.lines[2], HasSubstr("\"level\":\"fatal\""));
  EXPECT_THAT(c.lines[2], HasSubstr("\"stacktrace\":"));
}

TEST(ProcessLoggerTest, UntracedContextHasNoTrace) {
  Child c = RunInChild([] {
    Require(ow::logger::Initialize(true).has_value());
    GetLogger(*ow::Context::Background()).Error("plain");
  });
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_FALSE(c.Entries()[0].contains("trace"));
  EXPECT_TRUE(c.Entries()[0].contains("stacktrace"));
}

TEST(ProcessLoggerTest, FatalLevelFunctionExitsWithOne) {
  Child c = RunInChild([] {
    Require(ow::logger::Initialize(true).has_value());
    ow::logger::Fatal("the end", String("why", "test"));
  });
  EXPECT_EQ(c.exit_code, 1);
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.Entries()[0]["level"], "fatal");
  EXPECT_EQ(c.Entries()[0]["why"], "test");
}

TEST(ProcessLoggerTest, GrpcLogGoesThroughTheLogger) {
  // The GPR_ERROR macro passes file and line itself, so the entry names the gpr_log call, four
  // lines below, and not the code that hands gRPC's messages on.
  const int line = __LINE__ + 4;
  Child c = RunInChild([] {
    Require(ow::logger::Initialize(true).has_value());
    gpr_log_verbosity_init();
    gpr_log(GPR_ERROR, "grpc says %d", 7);
  });
  ASSERT_EQ(c.lines.size(), 1u);
  auto e = c.Entries()[0];
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["msg"], "grpc says 7");
  EXPECT_EQ(e["caller"], Caller(line));
}

TEST(ProcessLoggerTest, SyncSucceedsOnStderr) {
  Child c = RunInChild([] {
    Require(ow::logger::Sync().has_value());  // nothing to flush yet
    Require(ow::logger::Initialize(true).has_value());
    Require(ow::logger::Sync().has_value());
  });
  EXPECT_EQ(c.exit_code, 0);
}

}  // namespace
