#include "internal/pkg/sshserver/commands.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/sshserver/words.h"
#include "tests/support/programs.h"
#include "tests/support/testing.h"

namespace ow::sshserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A session over socket pairs, as the connection's task would give it.
class TestSession {
 public:
  explicit TestSession(const std::string& command, bool pty = false,
                       const std::string& subsystem = "") {
    int in[2], out[2], err[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in);
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out);
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, err);
    done_ = eventfd(0, EFD_CLOEXEC);
    in_ = in[0];
    out_ = out[0];
    err_ = err[0];
    SessionRequest r;
    r.user = "root";
    r.raw_command = command;
    r.command = SplitWords(command);
    r.pty = pty;
    r.subsystem = subsystem;
    session_ =
        std::make_unique<Session>(r, UniqueFd(in[1]), UniqueFd(out[1]), UniqueFd(err[1]), done_);
  }
  ~TestSession() {
    if (runner_.joinable()) runner_.join();
    session_.reset();
    for (int fd : {in_, out_, err_, done_}) close(fd);
  }

  // Runs sessionHandler to its end, collecting both outputs.
  void Run() {
    Start();
    Finish();
  }
  void Start() {
    runner_ = std::thread([this] {
      sessionHandler(*session_);
      status_ = session_->ExitStatus();
      session_.reset();  // the handler's streams end with it
    });
  }
  void Finish() {
    // Both outputs are read together until both end, so neither can stall the handler.
    ow::testing::ReadBoth(out_, err_, stdout_, stderr_, 30000);
    runner_.join();
  }
  void Input(const std::string& data) {
    ASSERT_EQ(send(in_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  }
  void EndInput() { shutdown(in_, SHUT_WR); }
  // Reads `n` bytes of the handler's output.
  std::string Output(size_t n) {
    std::string s;
    while (s.size() < n) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      char buf[4096];
      ssize_t k = read(out_, buf, std::min(sizeof(buf), n - s.size()));
      if (k <= 0) break;
      s.append(buf, static_cast<size_t>(k));
    }
    stdout_ += s;
    return s;
  }
  void EndConnection() {
    const uint64_t one = 1;
    ASSERT_EQ(write(done_, &one, sizeof(one)), 8);
  }

  int status_ = -1;
  std::string stdout_, stderr_;

 private:
  std::unique_ptr<Session> session_;
  int in_, out_, err_, done_;
  std::thread runner_;
};

struct Outcome {
  std::string command;
  int status;
  std::string out;
  std::string err;
};

TEST(SessionHandler, RefusalsAndTheirTexts) {
  const Outcome cases[] = {
      {"ls -la /", 1, "", "could not execute \"ls -la /\": not permitted\n"},
      {"'get pid'", 1, "", "could not execute \"'get pid'\": not permitted\n"},
      {"ls\t\"x\"", 1, "", "could not execute \"ls\\t\\\"x\\\"\": not permitted\n"},
      {"scp /etc/passwd", 1, "", "scp arguments -t/-f not specified\n"},
      {"scp", 1, "", "scp arguments -t/-f not specified\n"},
      {"getif", 1, "", "getif requires either an IP address or a hostname\n"},
      {"remove", 1, "", "remove requires a file or directory as argument\n"},
      {"remove /var/lib/orbweave/../../etc", 1, "",
       "remove is authorized only at the location: /var/lib/orbweave/, "
       "/root/.config/containers/\n"},
      {"remove /var/lib/orbweave/", 1, "",
       "remove is authorized only at the location: /var/lib/orbweave/, "
       "/root/.config/containers/\n"},
      {"getif 127.0.0.1", 1, "", "no global network interface associated to 127.0.0.1\n"},
      {"getif ::1", 1, "", "no global network interface associated to ::1\n"},
      // (A name no resolver is asked about: a label may not begin with a hyphen. The test needs
      // no DNS.)
      {"getif -.invalid", 1, "",
       "DNS lookup failed for -.invalid: lookup -.invalid: no such host\n"},
      {"invalidate-image-registry", 0, "", ""},
      {"getpid", 0, std::to_string(getpid()) + "\n", ""},
      {"getpid extra words", 0, std::to_string(getpid()) + "\n", ""},
  };
  for (const auto& c : cases) {
    TestSession s(c.command);
    s.Run();
    EXPECT_EQ(s.status_, c.status) << c.command;
    EXPECT_EQ(s.stdout_, c.out) << c.command;
    EXPECT_EQ(s.stderr_, c.err) << c.command;
  }
}

TEST(SessionHandler, SessionsWithoutACommand) {
  {
    TestSession s("", /*pty=*/true);
    s.Run();
    EXPECT_EQ(s.status_, 1);
    EXPECT_EQ(s.stderr_, "shell access is not supported\n");
  }
  {
    TestSession s("   ");
    s.Run();
    EXPECT_EQ(s.status_, 0);
    EXPECT_EQ(s.stdout_ + s.stderr_, "");
  }
  {
    TestSession s("", true, "sftp");
    s.Run();
    EXPECT_EQ(s.status_, 1);
    EXPECT_EQ(s.stderr_, "subsystem sftp is not supported\n");
  }
}

TEST(SessionHandler, InvalidateCallsTheInstalledCacheDrop) {
  int calls = 0;
  SetRegistriesCacheInvalidator([&] { ++calls; });
  TestSession s("invalidate-image-registry");
  s.Run();
  EXPECT_EQ(s.status_, 0);
  EXPECT_EQ(calls, 1);
  SetRegistriesCacheInvalidator(nullptr);
}

// In a network namespace of the test's own: two devices with addresses of the documentation
// ranges, which are global unicast in Go's terms, and one with a link-local address only.
TEST(SessionHandler, GetifNamesTheInterfaceOfALocalSubnet) {
  OW_REQUIRE_ROOT("needs root for a network namespace");
  struct Case {
    std::string arg;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {"192.0.2.10", 0, "ow-a\n", ""},    // the device's own address
      {"192.0.2.200", 0, "ow-a\n", ""},   // another host of its network
      {"198.51.100.7", 0, "ow-b\n", ""},  // the other device's network
      {"2001:db8::5", 0, "ow-b\n", ""},   // and its IPv6 network
      {"169.254.1.2", 1, "", "no global network interface associated to 169.254.1.2\n"},
      {"203.0.113.1", 1, "", "no global network interface associated to 203.0.113.1\n"},
  };
  const std::string failure = ow::testing::InNewNetworkNamespace([&] {
    const std::vector<std::vector<std::string>> setup = {
        {"link", "add", "ow-a", "type", "bridge"},
        {"addr", "add", "192.0.2.10/24", "dev", "ow-a"},
        {"link", "add", "ow-b", "type", "bridge"},
        {"addr", "add", "198.51.100.1/24", "dev", "ow-b"},
        {"addr", "add", "2001:db8::1/64", "dev", "ow-b", "nodad"},
        {"link", "add", "ow-c", "type", "bridge"},
        {"addr", "add", "169.254.1.1/16", "dev", "ow-c"},
        {"link", "set", "ow-a", "up"},
        {"link", "set", "ow-b", "up"},
        {"link", "set", "ow-c", "up"},
    };
    for (const auto& args : setup) {
      std::vector<std::string> argv{"/usr/bin/ip"};
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = ow::testing::RunProgram(argv);
      ASSERT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err;
    }
    for (const Case& c : cases) {
      TestSession s("getif " + c.arg);
      s.Run();
      EXPECT_EQ(s.status_, c.status) << c.arg;
      EXPECT_EQ(s.stdout_, c.out) << c.arg;
      EXPECT_EQ(s.stderr_, c.err) << c.arg;
    }
  });
  EXPECT_EQ(failure, "");
}

class ScpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ow-scp-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The scp program's sink side, spoken by hand: one file into a directory.
TEST_F(ScpTest, SinkReceivesAFile) {
  TestSession s("scp -t " + dir_.string());
  s.Start();
  EXPECT_EQ(s.Output(1), std::string(1, '\0'));
  s.Input("C0640 5 hello.txt\n");
  EXPECT_EQ(s.Output(1), std::string(1, '\0'));
  s.Input(std::string("world") + '\0');
  EXPECT_EQ(s.Output(1), std::string(1, '\0'));
  s.EndInput();
  s.Finish();
  EXPECT_EQ(s.status_, 0) << s.stderr_;
  std::ifstream f(dir_ / "hello.txt");
  std::string content((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(content, "world");
}

TEST_F(ScpTest, SourceSendsTheWholeFile) {
  const std::string data(300 * 1024, 'z');
  std::ofstream(dir_ / "big") << data;
  TestSession s("scp -f " + (dir_ / "big").string());
  s.Start();
  s.Input(std::string(1, '\0'));  // ready
  const std::string header = "C0644 " + std::to_string(data.size()) + " big\n";
  EXPECT_EQ(s.Output(header.size()), header);
  s.Input(std::string(1, '\0'));
  EXPECT_EQ(s.Output(data.size() + 1), data + '\0');
  s.Input(std::string(1, '\0'));
  s.EndInput();
  s.Finish();
  EXPECT_EQ(s.status_, 0) << s.stderr_;
}

TEST_F(ScpTest, AFailingScpGivesExitStatusOneAndItsMessage) {
  TestSession s("scp -t " + (dir_ / "missing" / "dir").string());
  s.Start();
  s.Input("C0644 1 x\n");
  s.Input(std::string("y") + '\0');
  s.EndInput();
  s.Finish();
  EXPECT_EQ(s.status_, 1);
  // scp's own complaint and then ours.
  EXPECT_NE(s.stderr_.find("command execution error: exit status 1\n"), std::string::npos)
      << s.stderr_;
}

TEST_F(ScpTest, TheProgramDiesWithTheConnection) {
  TestSession s("scp -t " + dir_.string());
  s.Start();
  EXPECT_EQ(s.Output(1), std::string(1, '\0'));  // scp runs and waits for input
  s.EndConnection();
  s.Finish();
  EXPECT_EQ(s.status_, 1);
  EXPECT_EQ(s.stderr_, "command execution error: signal: killed\n");
}

}  // namespace
}  // namespace ow::sshserver
