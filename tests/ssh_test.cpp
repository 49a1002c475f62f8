// The standalone agent's administration channel as an operator reaches it:
// the OpenSSH client on the HTTP port (127.0.0.1:7332), admitted by the node's
// sudo rules and root's authorized_keys inside the agent's private mount
// namespace (the test's own /root and /var/lib).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/agent_process.h"
#include "tests/support/programs.h"

namespace ow::testing {
namespace {

// The program runs in a network namespace of its own: the agent's ports are its alone.
[[maybe_unused]] const bool kOwnNetwork = EnterNewNetworkNamespace();

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 7332;  // standalone mode's HTTP port

// The status line of a plain HTTP/1.1 GET on the port.
std::string HttpStatusLine(int port) {
  int fd = DialLoopback(port);
  if (fd < 0) return "";
  const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  [[maybe_unused]] auto w = write(fd, req.data(), req.size());
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text.substr(0, text.find("\r\n"));
}

// The agent's log entries with message `msg`.
std::vector<nlohmann::json> LogEntries(const std::string& log, const std::string& msg) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.value("msg", "") == msg) out.push_back(j);
  }
  return out;
}

class AdminChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"admin", "stranger"}) {
      auto r = RunProgram(
          {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", keys_ / name});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }

  // A standalone agent whose root admits the "admin" key; "mountns" as given.
  std::unique_ptr<AgentProcess> Start(bool mountns = false) {
    AgentOptions o;
    o.config_yaml = std::string("standalone: true\n") + (mountns ? "mountns: true\n" : "");
    auto agent = std::make_unique<AgentProcess>(o);
    // What the channel reads: root's authorized_keys, a comment and a blank line first.
    fs::create_directories(agent->Home() + "/.ssh");
    std::ofstream(agent->Home() + "/.ssh/authorized_keys") << "# operators\n\n"
                                                           << ReadFile(keys_ / "admin.pub");
    EXPECT_TRUE(agent->WaitForPort(kPort, 60s)) << agent->Stderr();
    return agent;
  }

  // `verbose`: the client's debug output on standard error, else its warnings are left out.
  std::vector<std::string> ClientOptions(const std::string& key, const std::string& known,
                                         bool verbose = false) const {
    std::vector<std::string> o{"-F", "/dev/null",
                               "-o", "StrictHostKeyChecking=no",
                               "-o", "UserKnownHostsFile=" + known,
                               "-o", "BatchMode=yes",
                               "-o", "IdentitiesOnly=yes",
                               "-o", "ConnectTimeout=20",
                               "-i", keys_ / key};
    if (verbose) {
      o.push_back("-v");
    } else {
      o.insert(o.end(), {"-o", "LogLevel=ERROR"});
    }
    return o;
  }

  ProgramResult Ssh(const std::vector<std::string>& extra, const std::string& key = "admin",
          const std::string& known = "/dev/null", bool verbose = false) const {
    std::vector<std::string> args{"/usr/bin/ssh"};
    for (auto& a : ClientOptions(key, known, verbose)) args.push_back(a);
    args.insert(args.end(), {"-p", std::to_string(kPort)});
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(args);
  }

  ProgramResult Scp(const std::string& from, const std::string& to) const {
    std::vector<std::string> args{"/usr/bin/scp", "-O"};
    for (auto& a : ClientOptions("admin", "/dev/null")) args.push_back(a);
    args.insert(args.end(), {"-P", std::to_string(kPort), from, to});
    return RunProgram(args);
  }

  // The host key the client recorded on a getpid run, and the run itself.
  std::pair<std::string, ProgramResult> HostKey() const {
    TempDir tmp;
    const std::string known = tmp / "known_hosts";
    ProgramResult r = Ssh({"root@127.0.0.1", "getpid"}, "admin", known, /*verbose=*/true);
    return {ReadFile(known), r};
  }

  TempDir keys_;
};

TEST_F(AdminChannel, SharesTheHTTPPortWithAFreshRSAHostKeyPerStart) {
  std::string first;
  {
    auto agent = Start();
    auto [known, run] = HostKey();
    ASSERT_EQ(run.status, 0) << run.err << agent->Stderr();
    EXPECT_NE(run.err.find("Remote protocol version 2.0, remote software version OrbweaveAgent"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Server host key: ssh-rsa SHA256:"), std::string::npos);
    EXPECT_EQ(run.out, std::to_string(agent->Pid()) + "\n");
    // "[127.0.0.1]:7332 ssh-rsa AAAA...": an RSA key, as the client recorded it.
    ASSERT_NE(known.find("[127.0.0.1]:7332 ssh-rsa AAAA"), std::string::npos) << known;
    first = known.substr(known.find("ssh-rsa"));
    // Plain HTTP on the same port still reaches the HTTP server (no routes in standalone).
    EXPECT_EQ(HttpStatusLine(kPort), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(agent->Stop(SIGTERM), 0) << agent->Stderr();
    EXPECT_EQ(agent->Stderr().find("ssh server"), std::string::npos) << agent->Stderr();
  }
  auto agent = Start();
  auto [known, run] = HostKey();
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_NE(known.find("ssh-rsa AAAA"), std::string::npos);
  EXPECT_NE(known.substr(known.find("ssh-rsa")), first) << "host key kept across a restart";
  EXPECT_EQ(agent->Stop(SIGTERM), 0) << agent->Stderr();
}

TEST_F(AdminChannel, AdmitsOnlyAuthorisedKeysOfSudoUsersAndLogsEveryAttempt) {
  auto agent = Start();
  auto ok = Ssh({"root@127.0.0.1", "getpid"});
  ASSERT_EQ(ok.status, 0) << ok.err << agent->Stderr();
  EXPECT_EQ(ok.out, std::to_string(agent->Pid()) + "\n");

  auto stranger = Ssh({"root@127.0.0.1", "getpid"}, "stranger");
  EXPECT_EQ(stranger.status, 255);
  EXPECT_NE(stranger.err.find("Permission denied (publickey)"), std::string::npos) << stranger.err;
  EXPECT_EQ(stranger.out, "");
  // Not allowed scp by the node's sudo rules, and not a user at all.
  EXPECT_EQ(Ssh({"nobody@127.0.0.1", "getpid"}).status, 255);
  EXPECT_EQ(Ssh({"ow-no-such-user@127.0.0.1", "getpid"}).status, 255);
  EXPECT_EQ(agent->Stop(SIGTERM), 0);

  const auto entries = LogEntries(agent->Stderr(), "SSH server connection");
  ASSERT_EQ(entries.size(), 4u) << agent->Stderr();
  for (const auto& e : entries) {
    EXPECT_EQ(e["level"], "info");
    EXPECT_EQ(e["remote"].get<std::string>().rfind("127.0.0.1:", 0), 0u) << e;
    EXPECT_EQ(e["client"].get<std::string>().rfind("SSH-2.0-OpenSSH_", 0), 0u) << e;
  }
  EXPECT_EQ(entries[0]["user"], "root");
  EXPECT_EQ(entries[0]["authorized"], true);
  EXPECT_EQ(entries[0]["authorized_keys"], "/root/.ssh/authorized_keys");
  EXPECT_FALSE(entries[0].contains("error"));

  EXPECT_EQ(entries[1]["authorized"], false);
  EXPECT_EQ(entries[1]["authorized_keys"], "/root/.ssh/authorized_keys");
  EXPECT_EQ(entries[1]["error"], "public key not found in authorized_keys");

  EXPECT_EQ(entries[2]["user"], "nobody");
  EXPECT_EQ(entries[2]["authorized"], false);
  EXPECT_FALSE(entries[2].contains("authorized_keys"));
  EXPECT_EQ(entries[2]["error"], "while checking nobody sudo permissions: exit status 1");

  EXPECT_EQ(entries[3]["error"],
            "while checking ow-no-such-user sudo permissions: exit status 1 (command error "
            "output: sudo: unknown user ow-no-such-user)");
}

TEST_F(AdminChannel, MountNamespaceSettingAdmitsThroughTheParentsNamespace) {
  auto agent = Start(/*mountns=*/true);
  auto ok = Ssh({"root@127.0.0.1", "getpid"});
  ASSERT_EQ(ok.status, 0) << ok.err << agent->Stderr();
  EXPECT_EQ(ok.out, std::to_string(agent->Pid()) + "\n");
  EXPECT_EQ(Ssh({"ow-no-such-user@127.0.0.1", "getpid"}).status, 255);
  EXPECT_EQ(agent->Stop(SIGTERM), 0);
  const auto entries = LogEntries(agent->Stderr(), "SSH server connection");
  ASSERT_EQ(entries.size(), 2u) << agent->Stderr();
  EXPECT_EQ(entries[0]["authorized"], true);
  // sudo ran through nsenter: its complaint comes back as its error output.
  EXPECT_EQ(entries[1]["error"],
            "while checking ow-no-such-user sudo permissions: exit status 1 (command error "
            "output: sudo: unknown user ow-no-such-user)");
}

TEST_F(AdminChannel, RefusesShellsTerminalsAndOtherCommands) {
  auto agent = Start();
  auto tty = Ssh({"-tt", "root@127.0.0.1"});
  EXPECT_EQ(tty.status, 1);
  EXPECT_NE((tty.out + tty.err).find("shell access is not supported"), std::string::npos)
      << tty.out << tty.err;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      // A session without a command or a terminal ends at once.
      {{"-T", "root@127.0.0.1"}, 0, ""},
      {{"root@127.0.0.1", "ls /etc"}, 1, "could not execute \"ls /etc\": not permitted\n"},
      {{"root@127.0.0.1", "getif 127.0.0.1"},
       1,
       "no global network interface associated to 127.0.0.1\n"},
      // No image service drops its cache here: the command runs and writes nothing.
      {{"root@127.0.0.1", "invalidate-image-registry"}, 0, ""},
  };
  for (const Case& c : cases) {
    auto r = Ssh(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  EXPECT_EQ(agent->Stop(SIGTERM), 0) << agent->Stderr();
  // Each command went through the table; the known ones ran, the refused ones say why.
  const auto requests = LogEntries(agent->Stderr(), "SSH exec request");
  ASSERT_EQ(requests.size(), 3u) << agent->Stderr();
  EXPECT_EQ(requests[0]["command"], "ls /etc");
  EXPECT_EQ(requests[0]["error"], "could not execute \"ls /etc\": not permitted");
  EXPECT_EQ(requests[1]["command"], "getif 127.0.0.1");
  EXPECT_EQ(requests[1]["error"], "no global network interface associated to 127.0.0.1");
  EXPECT_EQ(requests[2]["command"], "invalidate-image-registry");
  EXPECT_FALSE(requests[2].contains("error")) << requests[2];
}

TEST_F(AdminChannel, CopiesFilesAndRemovesOnlyInsideItsLocations) {
  auto agent = Start();
  const std::string state = agent->VarLib() + "/orbweave";  // the agent's /var/lib/orbweave
  TempDir local;
  std::string data(512 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  local.WriteFile("payload", data);

  auto up = Scp(local / "payload", "root@127.0.0.1:/var/lib/orbweave/uploaded");
  ASSERT_EQ(up.status, 0) << up.err << agent->Stderr();
  EXPECT_EQ(ReadFile(state + "/uploaded"), data);
  auto down = Scp("root@127.0.0.1:/var/lib/orbweave/uploaded", local / "back");
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(ReadFile(local / "back"), data);

  // A tree inside goes entirely.
  fs::create_directories(state + "/tree/a/b");
  std::ofstream(state + "/tree/a/b/f") << "x";
  auto removed = Ssh({"root@127.0.0.1", "remove /var/lib/orbweave/tree"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(state + "/tree"));

  // Links that lead out of the location: nothing outside is touched.
  TempDir outside;
  outside.WriteFile("keep", "precious");
  outside.WriteFile("dir/keep", "precious");
  fs::create_directory_symlink(outside.Path(), state + "/escape");
  fs::create_directory_symlink("../../.." + outside.Path(), state + "/escape-rel");
  const std::string refusal =
      "remove is authorized only at the location: /var/lib/orbweave/, "
      "/root/.config/containers/\n";
  for (const std::string target :
       {"/var/lib/orbweave/escape/keep", "/var/lib/orbweave/escape/dir",
        "/var/lib/orbweave/escape-rel/dir/keep", "/var/lib/orbweave/../../etc"}) {
    auto r = Ssh({"root@127.0.0.1", "remove " + target});
    EXPECT_EQ(r.status, 1) << target;
    EXPECT_EQ(r.err, refusal) << target;
  }
  // The link itself may go; its target stays.
  auto link = Ssh({"root@127.0.0.1", "remove /var/lib/orbweave/escape"});
  EXPECT_EQ(link.status, 0) << link.err;
  EXPECT_FALSE(fs::is_symlink(state + "/escape"));
  EXPECT_EQ(ReadFile(outside / "keep"), "precious");
  EXPECT_EQ(ReadFile(outside / "dir/keep"), "precious");
  EXPECT_TRUE(fs::exists(state + "/uploaded"));
  EXPECT_EQ(agent->Stop(SIGTERM), 0) << agent->Stderr();
}

TEST_F(AdminChannel, ThrottlesConnectionsToThirtyAMinuteAfterABurstOfThirty) {
  auto agent = Start();
  // Banner exchange only: each connection sends its identification line and waits for
  // the server's, which comes once the limiter has let the connection through.
  const std::string hello = "SSH-2.0-probe\r\n";
  auto await_banner = [](int fd, Clock::time_point deadline) -> bool {
    std::string got;
    while (got.find("\r\n") == std::string::npos && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
      char buf[256];
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.rfind("SSH-2.0-OrbweaveAgent\r\n", 0) == 0;
  };
  // The first connection takes one token and waits until the server is up.
  int probe = DialLoopback(kPort);
  ASSERT_GE(probe, 0);
  ASSERT_EQ(write(probe, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  ASSERT_TRUE(await_banner(probe, Clock::now() + 30s)) << agent->Stderr();

  // 32 more at once: 29 tokens are left, the other 3 come one every 2 seconds.
  constexpr int kCount = 32;
  std::vector<int> fds;
  const auto start = Clock::now();
  for (int i = 0; i < kCount; ++i) {
    int fd = DialLoopback(kPort);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
    fds.push_back(fd);
  }
  std::vector<double> seconds(kCount, -1);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kCount; ++i) {
    waiters.emplace_back([&, i] {
      if (await_banner(fds[i], start + 20s)) {
        seconds[i] = std::chrono::duration<double>(Clock::now() - start).count();
      }
    });
  }
  for (auto& t : waiters) t.join();
  for (int fd : fds) close(fd);
  close(probe);
  std::sort(seconds.begin(), seconds.end());
  // None refused: every connection was answered, only later. Those past the burst waited for
  // their tokens (a loaded machine only adds to the waits; the limiter's own tests check the
  // windows on the times they give it).
  EXPECT_GE(seconds.front(), 0) << "a connection got no banner";
  EXPECT_GE(seconds[29], 1.5);
  EXPECT_GE(seconds[31], 5.0);
  EXPECT_EQ(agent->Stop(SIGTERM), 0) << agent->Stderr();
}

}  // namespace
}  // namespace ow::testing
