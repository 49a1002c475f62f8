/*
 * Runs real child processes through Execute, Process and LookPath and checks their statuses,
 * captured bytes, error texts and which processes are left afterwards. Most children are one
 * helper binary whose first argument picks its behaviour; the rest are ordinary tools such as cat
 * and env. Tests that check a whole process group give the helper a file name, poll that file with
 * ReadPid before the kill or drop is checked, and then poll /proc with Ended until the grandchild
 * is gone. PATH is shared by the whole test process, so the test that changes it puts it back
 * before its first assertion.
 */
#include "lib/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/base_testing.h"
#include "tests/support/testing.h"

namespace ow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The build must define the macro as a path with a directory part, since one test opens the parent
// directory and runs the helper through it.
const std::string kHelper = OW_PROCESS_TEST_HELPER;

Command Helper(std::vector<std::string> args) {
  // Command::argv is the whole vector, so the program comes first; without this the helper would
  // receive its mode as argv[0].
  args.insert(args.begin(), kHelper);
  return Command{.path = kHelper, .argv = std::move(args)};
}

using ow::testing::Eventually;
using ow::testing::TempDir;

// Gone, or a zombie waiting for whoever adopted it.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself contain spaces or ')', so the last ')'
  // is the reliable anchor. In "12 (a) b) Z 1" the state letter is two characters after it.
  const auto paren = line.rfind(')');
  // An empty or short line, as when the process vanishes between open and read, counts as not
  // ended; callers poll, so the next try settles it.
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

// Waits only for the name to exist, so the writer must make the file appear with the pid already
// in it. If it cannot be opened, the result stays -1.
pid_t ReadPid(const fs::path& file) {
  pid_t pid = -1;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns one.
  EXPECT_TRUE(Eventually([&] { return fs::exists(file); }, 30s, 5ms)) << file;
  std::ifstream(file) >> pid;
  return pid;
}

TEST(ExitStatusTest, TextsAsGoPrintsThem) {
  // The words follow the Linux wait status layout: exit code in bits 8 to 15, ending signal in the
  // low seven bits, 0x80 for a core dump. So 3 << 8 is exit code 3, and SIGABRT | 0x80 is signal 6
  // with a core.
  const std::pair<int, std::string_view> cases[] = {
      {0, "exit status 0"},
      {3 << 8, "exit status 3"},
      {SIGKILL, "signal: killed"},
      {SIGTERM, "signal: terminated"},
      {SIGABRT | 0x80, "signal: aborted (core dumped)"},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(ExitStatus::FromWaitStatus(status).Text(), text) << status;
  }
}

TEST(ExecuteTest, ExitCodesAndSignals) {
  struct Case {
    std::vector<std::string> args;
    int code, signal;
    std::string_view text;
  } cases[] = {
      {{"exit", "0"}, 0, 0, "exit status 0"},
      {{"exit", "3"}, 3, 0, "exit status 3"},
      {{"exit", "255"}, 255, 0, "exit status 255"},
      {{"signal", "9"}, -1, SIGKILL, "signal: killed"},
      {{"signal", "15"}, -1, SIGTERM, "signal: terminated"},
  };
  for (const auto& c : cases) {
    auto r = Execute(*Context::Background(), Helper(c.args));
    // A failing exit or a signal must still give a result; only a failed start or wait is an error
    // here.
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status.code, c.code) << c.text;
    EXPECT_EQ(r->status.signal, c.signal) << c.text;
    EXPECT_EQ(r->status.Text(), c.text);
    // A signalled child has code -1, so Success() is false without looking at the signal.
    EXPECT_EQ(r->status.Success(), c.code == 0);
    EXPECT_FALSE(r->context_done);
  }
}

TEST(ExecuteTest, CapturesBoundedOutput) {
  // Separate streams, both under the limit.
  Command both = Helper({"output", "5", "3"});
  both.out = both.err = Stdio::Pipe();
  auto r = Execute(*Context::Background(), both);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->out, "ooooo");
  EXPECT_EQ(r->err, "eee");
  EXPECT_FALSE(r->out_truncated || r->err_truncated);

  // Far more than a pipe holds: the rest is read and dropped, so the child is never stalled.
  Command big = Helper({"output", "3000000", "70000"});
  // Both sizes exceed the usual 65536-byte Linux pipe, 70000 only just, so the child can finish
  // only if both streams are drained, even after 1000 bytes have been kept.
  big.out = big.err = Stdio::Pipe();
  big.output_limit = 1000;
  r = Execute(*Context::Background(), big);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->status.Success()) << r->status.Text();
  EXPECT_EQ(r->out, std::string(1000, 'o'));
  EXPECT_EQ(r->err, std::string(1000, 'e'));
  EXPECT_TRUE(r->out_truncated && r->err_truncated);

  // Errors combined with the output; nothing captured without a pipe.
  Command combined = Helper({"output", "2", "2"});
  combined.out = Stdio::Pipe();
  // Both descriptors share one pipe, so the bytes arrive in the order written: "ooee", all in out.
  combined.err = Stdio::Stdout();
  r = Execute(*Context::Background(), combined);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->out, "ooee");
  // The streams default to Stdio::Null(), so the child's writes succeed and are discarded.
  Command quiet = Helper({"output", "2", "2"});
  r = Execute(*Context::Background(), quiet);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->out.empty() && r->err.empty());
}

TEST(ExecuteTest, OnlyStandardDescriptorsReachTheChildInItsOwnGroup) {
  // Descriptors of ours without close-on-exec stay out all the same.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // pipe() sets no close-on-exec flag, so both ends are further descriptors that must not show up
  // in the child.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  Command info = Helper({"info"});
  // Nothing reads this pipe until Execute returns, so the helper's output has to fit in the pipe's
  // buffer.
  info.out = Stdio::Fd(pipe_fds[1]);
  auto r = Execute(*Context::Background(), info);
  ::close(pipe_fds[1]);
  ASSERT_TRUE(r) << r.error().Text();
  std::string text(4096, '\0');
  // Our write end is closed by now, so if the child wrote nothing the read returns 0 instead of
  // blocking. A result of -1 is clamped first, as the cast would turn it into an enormous size.
  text.resize(static_cast<std::size_t>(
      std::max<ssize_t>(0, ::read(pipe_fds[0], text.data(), text.size()))));
  ::close(pipe_fds[0]);
  ::close(leaked);
  std::istringstream in(text);
  pid_t pid = 0, pgid = 0;
  std::string fds;
  in >> pid >> pgid;
  // Extraction stops before the newline that ends the numbers; skipping it lets getline read the
  // descriptor list rather than an empty rest of line.
  in.ignore();
  std::getline(in, fds);
  // A pid equal to its group id marks a group leader, which is what lets a kill of the group spare
  // the test process.
  EXPECT_EQ(pid, pgid);
  EXPECT_NE(pgid, ::getpgid(0));
  EXPECT_EQ(fds, "0 1 2");
}

// A directory held open reaches the child as descriptor 3, and the program is run through it.
TEST(ExecuteTest, DescriptorThreeNamesTheProgramsDirectory) {
  const fs::path helper(kHelper);
  // Close-on-exec on our descriptor does not matter to the child, which gets a duplicate placed at
  // 3.
  UniqueFd dir(::open(helper.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  const int leaked = ::open("/dev/null", O_RDONLY);
  // "self" is the child at the moment of exec, so descriptor 3 must be in place before then or the
  // path leads nowhere.
  Command info{.path = "/proc/self/fd/3/" + helper.filename().string(), .argv = {kHelper, "info"}};
  info.out = Stdio::Pipe();
  info.fd3 = dir.Get();
  auto r = Execute(*Context::Background(), info);
  ::close(leaked);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->status.Success()) << r->status.Text();
  std::istringstream in(r->out);
  pid_t pid = 0, pgid = 0;
  std::string fds;
  in >> pid >> pgid;
  in.ignore();
  std::getline(in, fds);
  EXPECT_EQ(fds, "0 1 2 3");
}

TEST(ExecuteTest, FixedPathAndMinimalEnvironment) {
  TempDir dir;
  const fs::path own = dir / "ow-only-here";
  fs::copy_file("/bin/true", own);
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir.Path().c_str(), 1);
  // The inherited PATH neither finds programs nor reaches the child.
  auto missing = Execute(*Context::Background(), Command{.path = "ow-only-here"});
  Command env{.path = "env"};
  env.out = Stdio::Pipe();
  auto listed = Execute(*Context::Background(), env);
  // A given environment replaces the default one entirely, so the output expected below has no
  // PATH line.
  env.env = std::vector<std::string>{"A=1", "B=two words"};
  auto given = Execute(*Context::Background(), env);
  ::setenv("PATH", saved.c_str(), 1);

  // Assertions wait until PATH is restored: a failing ASSERT leaves the test at once and would
  // leak the changed PATH into later tests.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "exec: \"ow-only-here\": executable file not found in $PATH");
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->out, "PATH=" + std::string(kFixedPath) + "\n");
  ASSERT_TRUE(given) << given.error().Text();
  EXPECT_EQ(given->out, "A=1\nB=two words\n");
  // A path is used as it is.
  auto absolute = Execute(*Context::Background(), Command{.path = own.string()});
  ASSERT_TRUE(absolute) << absolute.error().Text();
  EXPECT_TRUE(absolute->status.Success());
}

TEST(ExecuteTest, StartFailures) {
  TempDir dir;
  // Made executable below but with neither a binary header nor a "#!" line, so it passes a
  // permission check and is refused only by exec itself.
  const fs::path plain = dir / "plain";
  std::ofstream(plain) << "not a program";
  ::chmod(plain.c_str(), 0755);
  const std::pair<std::string, std::string> cases[] = {
      {"/no/such/ow", "fork/exec /no/such/ow: no such file or directory"},
      {plain.string(), "fork/exec " + plain.string() + ": exec format error"},
      {"no-such-program-ow", "exec: \"no-such-program-ow\": executable file not found in $PATH"},
  };
  for (const auto& [path, text] : cases) {
    auto r = Execute(*Context::Background(), Command{.path = path});
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().Text(), text);
  }
}

TEST(ExecuteTest, CancellationKillsTheProcessGroup) {
  TempDir dir;
  const fs::path pidfile = dir / "grandchild";
  auto [ctx, cancel] = Context::Background()->WithCancel();
  Command tree = Helper({"tree", pidfile.string()});
  tree.out = Stdio::Pipe();
  // Execute blocks the test's thread, so another one has to cancel. It waits for the pid file
  // first, so that the kill meets a running grandchild.
  std::jthread canceller([&, cancel = cancel] {
    ReadPid(pidfile);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = Execute(*ctx, tree);
  canceller.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->context_done);
  // kill_grace is left at zero, so SIGKILL comes straight away with no SIGTERM before it.
  EXPECT_EQ(r->status.Text(), "signal: killed");
  // What was captured before the kill is kept.
  EXPECT_EQ(r->out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  const pid_t grandchild = ReadPid(pidfile);
  ASSERT_GT(grandchild, 0);
  // The grandchild is not ours to reap, so its end is polled for, and a zombie counts as ended.
  EXPECT_TRUE(Eventually([&] { return Ended(grandchild); }, 30s, 5ms));
}

TEST(ExecuteTest, DeadlineKillsAChildThatNeverEnds) {
  TempDir dir;
  auto [ctx, cancel] = Context::Background()->WithTimeout(200ms);
  auto r = Execute(*ctx, Helper({"tree", dir / "pid"}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->context_done);
  EXPECT_EQ(r->status.signal, SIGKILL);
}

TEST(ProcessTest, WaitDeadlineWithAndWithoutGrace) {
  struct Case {
    std::string mode;
    std::chrono::milliseconds grace;
    std::string_view text;
  } cases[] = {
      {"", 0ms, "signal: killed"},
      {"", 10s, "signal: terminated"},  // ends at the SIGTERM, long before the grace is over
      {"term", 10s, "exit status 7"},
      {"deaf", 300ms, "signal: killed"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path pidfile = dir / "grandchild";
    Command tree = Helper({"tree", pidfile.string(), c.mode});
    tree.kill_grace = c.grace;
    auto p = Process::Start(tree);
    ASSERT_TRUE(p) << p.error().Text();
    // Waiting here before the 50ms deadline is set makes sure the tree is up when the signal
    // arrives, rather than still starting.
    const pid_t grandchild = ReadPid(pidfile);
    const auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = Context::Background()->WithTimeout(50ms);
    auto status = p->Wait(*ctx);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(status->Text(), c.text) << c.mode;
    EXPECT_TRUE(p->Killed());
    // This child outlasts SIGTERM, so Wait has to sit out the whole 300ms grace before SIGKILL
    // ends it.
    if (c.mode == "deaf") {
      EXPECT_GE(took, c.grace);
    }
    // Below the 10s grace, so a Wait that slept through the grace although the child had already
    // ended would fail.
    EXPECT_LT(took, 9s) << c.mode;
    EXPECT_TRUE(Eventually([&] { return Ended(grandchild); }, 30s, 5ms)) << c.mode;
  }
}

TEST(ProcessTest, KillWaitAndDrop) {
  TempDir dir;
  auto p = Process::Start(Helper({"tree", dir / "a"}));
  ASSERT_TRUE(p) << p.error().Text();
  const pid_t grandchild = ReadPid(dir / "a");
  ASSERT_TRUE(p->Kill(SIGTERM));
  auto status = p->Wait(*Context::Background());
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->Text(), "signal: terminated");
  // Killed() reports only kills made by Wait for an ended Context, not an explicit Kill.
  EXPECT_FALSE(p->Killed());
  EXPECT_TRUE(Eventually([&] { return Ended(grandchild); }, 30s, 5ms));
  // Once reaped, the pid may belong to an unrelated process, so Kill must refuse instead of
  // signalling it.
  auto again = p->Kill(SIGKILL);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "os: process already finished");

  // A Process dropped unwaited takes its group with it and leaves no zombie.
  pid_t child = -1, dropped_grandchild = -1;
  {
    auto q = Process::Start(Helper({"tree", dir / "b"}));
    ASSERT_TRUE(q) << q.error().Text();
    child = q->Pid();
    dropped_grandchild = ReadPid(dir / "b");
  }
  // Checked once, without polling: even a zombie keeps its /proc entry, so the destructor must
  // have reaped the child before returning.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(child)));
  EXPECT_TRUE(Eventually([&] { return Ended(dropped_grandchild); }, 30s, 5ms));
}

TEST(ProcessTest, PipesToAndFromTheChild) {
  Command cat{.path = "cat"};
  cat.in = cat.out = Stdio::Pipe();
  auto p = Process::Start(cat);
  ASSERT_TRUE(p) << p.error().Text();
  // Five bytes fit in the pipe's buffer, so writing everything before reading cannot deadlock.
  ASSERT_EQ(::write(p->Stdin().Get(), "hello", 5), 5);
  // Closing our end is what gives cat its end of file; otherwise it would keep running and the
  // read loop below would never finish.
  p->Stdin().Reset();
  char buf[16];
  std::string got;
  for (ssize_t n; (n = ::read(p->Stdout().Get(), buf, sizeof buf)) > 0;) got.append(buf, n);
  EXPECT_EQ(got, "hello");
  auto status = p->Wait(*Context::Background());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success());
}

// A reaper of every child in the same process may take a short-lived child's status, even
// before Start has opened its pidfd: the child still starts, and its status is either its
// own or "no child processes", never another process's, and nothing waits for ever.
TEST(ProcessTest, AGreedyReaperTakesNothingButTheStatus) {
  std::atomic<bool> stop{false};
  // waitid blocks while a child exists and takes whichever ends first. With no children it fails
  // at once, so the loop yields and looks at the flag again.
  std::thread reaper([&] {
    while (!stop) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED) != 0) std::this_thread::yield();
    }
  });
  int taken = 0;
  for (int i = 0; i < 200; ++i) {
    Command echo{.path = "echo", .argv = {"echo", "hi"}};
    echo.out = Stdio::Pipe();
    auto out = Execute(*Context::Background(), echo);
    if (!out) {
      EXPECT_EQ(out.error().Text(), "wait: no child processes");
      // Counts only the echo runs; a status lost by cat below is accepted but not added.
      ++taken;
      continue;
    }
    EXPECT_EQ(out->out, "hi\n");
    EXPECT_TRUE(out->status.Success()) << out->status.Text();
    // Started and ended, whoever reaped it.
    Command cat{.path = "cat"};
    cat.in = cat.out = Stdio::Pipe();
    auto p = Process::Start(cat);
    ASSERT_TRUE(p) << p.error().Text();
    // With its input closed cat ends by itself, so Wait needs no deadline.
    p->Stdin().Reset();
    auto status = p->Wait(*Context::Background());
    if (!status) {
      EXPECT_EQ(status.error().Text(), "wait: no child processes");
    }
  }
  // Each child has been reaped by now, so waitid cannot stay blocked and the thread gets to see
  // the flag.
  stop = true;
  reaper.join();
  std::cout << taken << " of 200 statuses taken by the reaper\n";
}

TEST(LookPathTest, FindsAndExplains) {
  TempDir dir;
  const fs::path tool = dir / "tool";
  const fs::path plain = dir / "plain";
  fs::copy_file("/bin/true", tool);
  std::ofstream(plain) << "data";
  // The same directory as d, but relative, to reach the case where a program is found and still
  // refused.
  const std::string rel = fs::relative(dir.Path(), fs::current_path()).string();
  const std::string d = dir.Path();

  auto ls = LookPath("ls");
  ASSERT_TRUE(ls) << ls.error().Text();
  EXPECT_TRUE(ls->starts_with("/") && ls->ends_with("/ls")) << *ls;
  // A missing directory in the list is passed over and the search goes on to the next.
  auto found = LookPath("tool", "/no/such:" + d);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, d + "/tool");
  auto direct = LookPath(tool.string());
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, tool.string());

  // The plain file lacks execute permission, and the error depends on how it is named: a search
  // skips it and ends in "not found", while a direct path reports "permission denied".
  const std::pair<Result<std::string>, std::string> failures[] = {
      {LookPath("tool"), "exec: \"tool\": executable file not found in $PATH"},
      {LookPath("plain", d), "exec: \"plain\": executable file not found in $PATH"},
      {LookPath(plain.string()), "exec: \"" + plain.string() + "\": permission denied"},
      {LookPath(d), "exec: \"" + d + "\": is a directory"},
      {LookPath("/no/such/ow"),
       "exec: \"/no/such/ow\": stat /no/such/ow: no such file or directory"},
      {LookPath("tool", rel),
       "exec: \"tool\": cannot run executable found relative to current directory"},
  };
  for (const auto& [result, text] : failures) {
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().Text(), text);
  }
}

}  // namespace
}  // namespace ow
