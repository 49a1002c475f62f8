// The recorder writes through the process-wide logger and the process-wide
// recorder is installed once, so each test runs its steps in a child process
// and reads what the child wrote to standard error.
#include "internal/pkg/audit/audit.h"
#include "tests/support/logger_child_testing.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using ow::logger::testing::Child;
using ow::logger::testing::Require;
using ow::logger::testing::RunInChild;

ow::Result<ow::audit::HostInfo> TestHost() { return ow::audit::HostInfo{"node-7", "10.1.2.3"}; }

constexpr int kRecordLine = __LINE__ + 2;
// Kept out of line so that it holds one frame between Enter and the test's lambda; the recorder
// looks two frames up and would otherwise name a different line.
[[gnu::noinline]] void Record(ow::audit::Recorder& r, const ow::audit::Table& t) {
  Require(r.Enter(t).has_value());
}

TEST(AuditTest, EntryCarriesRecorderHostCallerAndTable) {
  const int test_line = __LINE__ + 5;
  Child c = RunInChild([] {
    Require(ow::logger::Initialize(true).has_value());
    auto recorder = ow::audit::NewConsoleRecorder(TestHost);
    Require(recorder.has_value());
    Record(**recorder, {{"user", "alice"}});
  });
  EXPECT_EQ(c.exit_code, 0);
  ASSERT_EQ(c.lines.size(), 1u);
  const std::string& line = c.lines[0];
  // "caller" appears twice: first the short path of the Enter call from the source location, then
  // the absolute path of the code one level higher, taken from the stack. The table's own keys
  // come last.
  EXPECT_THAT(line, MatchesRegex("\\{\"level\":\"info\",\"ts\":[0-9.]+,"
                                 "\"caller\":\"audit/audit_test.cpp:" +
                                 std::to_string(kRecordLine) +
                                 "\",\"msg\":\"ENTRY\",\"recorder\":\"ConsoleRecorder\","
                                 "\"logclass\":\"AUDIT\",\"hostname\":\"node-7\","
                                 "\"ip\":\"10.1.2.3\",\"caller\":\"/.*/audit/audit_test.cpp:" +
                                 std::to_string(test_line) + "\",\"user\":\"alice\"\\}"));
  // A repeated key is still well-formed JSON to this parser, so the two "caller" members are
  // accepted.
  EXPECT_TRUE(nlohmann::json::accept(line));
}

// The quotes inside the "action" value show that text is escaped on the way out, since it has to
// survive parsing unchanged.
TEST(AuditTest, EveryKeyBecomesAField) {
  Child c = RunInChild([] {
    Require(ow::logger::Initialize(true).has_value());
    auto recorder = ow::audit::NewConsoleRecorder(TestHost);
    Require(recorder.has_value());
    Record(**recorder, {{"user", "bob"}, {"action", "delete \"x\""}, {"object", "lease/1"}});
    Record(**recorder, {});
  });
  EXPECT_EQ(c.exit_code, 0);
  ASSERT_EQ(c.lines.size(), 2u);
  auto j = nlohmann::json::parse(c.lines[0]);
  EXPECT_EQ(j["user"], "bob");
  EXPECT_EQ(j["action"], "delete \"x\"");
  EXPECT_EQ(j["object"], "lease/1");
  EXPECT_EQ(j["msg"], "ENTRY");
  // With an empty table the stack's "caller" directly follows the host fields, and the entry is
  // still written.
  EXPECT_THAT(c.lines[1], HasSubstr("\"ip\":\"10.1.2.3\",\"caller\":"));
}

TEST(AuditTest, UnreadableHostNameIsReturnedAndLeavesTheLogger) {
  // Static storage lets the lambdas below use the constant without capturing it.
  static constexpr std::string_view kNoHost = "audit_test.no_host";
  Child c = RunInChild([] {
    Require(ow::logger::Initialize(true).has_value());
    auto recorder = ow::audit::NewConsoleRecorder([]() -> ow::Result<ow::audit::HostInfo> {
      return ow::Fail(ow::Error("no host name").WithKind(kNoHost));
    });
    Require(!recorder);
    // Text and kind both have to pass unchanged through Init and NewConsoleRecorder.
    Require(recorder.error().Text() == "no host name");
    Require(recorder.error().Is(kNoHost));
    ow::logger::GetLogger().Info("still running");
  });
  EXPECT_EQ(c.exit_code, 0);
  ASSERT_EQ(c.lines.size(), 1u);
  auto j = nlohmann::json::parse(c.lines[0]);
  EXPECT_EQ(j["msg"], "still running");
  // Init returns before deriving its logger, so a plain line on the process-wide logger has no
  // recorder fields.
  EXPECT_FALSE(j.contains("recorder"));
}

TEST(AuditTest, FirstInstalledRecorderStays) {
  Child c = RunInChild([] {
    Require(ow::logger::Initialize(true).has_value());
    Require(ow::audit::DefaultRecorder() == nullptr);
    auto first = ow::audit::NewConsoleRecorder(TestHost);
    Require(first.has_value());
    // Taken before the move, because Initialize receives the ownership and leaves *first empty.
    ow::audit::Recorder* first_ptr = first->get();
    ow::audit::Initialize(std::move(*first));
    // A different host name makes the output itself tell which of the two recorders wrote the
    // entry.
    auto second = ow::audit::NewConsoleRecorder([] {
      return ow::Result<ow::audit::HostInfo>(ow::audit::HostInfo{"other", "1.1.1.1"});
    });
    Require(second.has_value());
    ow::audit::Initialize(std::move(*second));
    Require(ow::audit::DefaultRecorder() == first_ptr);
    Record(*ow::audit::DefaultRecorder(), {{"user", "carol"}});
  });
  EXPECT_EQ(c.exit_code, 0);
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_THAT(c.lines[0], HasSubstr("\"hostname\":\"node-7\""));
}

// Nothing sets up a logger in this child, so asking for one builds a default that announces itself
// in two lines ahead of the entry.
TEST(AuditTest, InitWithoutLoggerCreatesTheDefaultOne) {
  Child c = RunInChild([] {
    auto recorder = ow::audit::NewConsoleRecorder(TestHost);
    Require(recorder.has_value());
    Record(**recorder, {{"user", "dave"}});
  });
  EXPECT_EQ(c.exit_code, 0);
  std::vector<std::string> messages;
  for (const auto& l : c.lines) messages.push_back(nlohmann::json::parse(l)["msg"]);
  EXPECT_THAT(messages, ElementsAre("Logger Initialized",
                                    "Attempted to get logger, but logger was not initialized. "
                                    "Initialized a default logger.",
                                    "ENTRY"));
}

}  // namespace
