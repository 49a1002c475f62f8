// The agent's HTTP port under floods of connections: quick connect-and-close
// cycles and many idle connections, in standalone mode (where the SSH channel
// shares the port) and in cluster mode; the SSH channel's connection limiter
// with clients that leave; compressed metrics.
//
// The whole test runs in a network namespace of its own: the fixed standalone
// ports and the floods stay off the host's loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_process.h"
#include "tests/support/programs.h"
#include "tests/support/testing.h"

namespace ow::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kStandalonePort = 7332;
// What the floods need of the test's own descriptors, with room for the probes.
constexpr rlim_t kTestFiles = 8192;

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &ifr), 0);
    close(fd);
  }
};
const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

// Sets the soft descriptor limit of this process (and so of the agents it starts next).
bool SetFileLimit(rlim_t soft) {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_max < soft) return false;
  l.rlim_cur = soft;
  return setrlimit(RLIMIT_NOFILE, &l) == 0;
}

int CountFds(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

int CountThreads(pid_t pid) {
  const std::string threads = ProcStatusField(pid, "Threads");
  return threads.empty() ? -1 : std::stoi(threads);
}

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// A connection to 127.0.0.1:port made before `deadline`, or -1. The socket is left non-blocking.
int ConnectBy(int port, Clock::time_point deadline) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a = LoopbackAddress(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof(err);
    if (errno != EINPROGRESS || poll(&p, 1, MillisLeft(deadline)) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

// Sends `request` and reads until `done` holds for what arrived, the peer ends or the
// deadline passes; what arrived.
template <class Done>
std::string Exchange(int port, const std::string& request, Clock::time_point deadline, Done done) {
  const int fd = ConnectBy(port, deadline);
  if (fd < 0) return "";
  std::string got;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    while (!done(got)) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, MillisLeft(deadline)) != 1) break;
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  return got;
}

// The status line of a GET of `target`, when it comes within `within`.
std::string HttpStatusWithin(int port, const std::string& target,
                             std::chrono::milliseconds within) {
  const std::string got =
      Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
               Clock::now() + within,
               [](const std::string& s) { return s.find("\r\n") != std::string::npos; });
  return got.substr(0, got.find("\r\n"));
}

std::string HttpStatusWithinASecond(int port, const std::string& target) {
  return HttpStatusWithin(port, target, 1s);
}

// Whether the server's identification line comes within `within` of the client's.
bool SshVersionWithin(int port, std::chrono::milliseconds within) {
  const std::string got =
      Exchange(port, "SSH-2.0-probe\r\n", Clock::now() + within,
               [](const std::string& s) { return s.find("\r\n") != std::string::npos; });
  return got.rfind("SSH-2.0-OrbweaveAgent\r\n", 0) == 0;
}

bool SshVersionWithinASecond(int port) { return SshVersionWithin(port, 1s); }

// HTTP requests every quarter of a second on a thread of their own until destroyed; counts
// those not answered within `within`.
class HttpProber {
 public:
  HttpProber(int port, std::string target, std::string want, std::chrono::milliseconds within)
      : thread_([this, port, target = std::move(target), want = std::move(want),
                 within](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const auto start = Clock::now();
            const std::string status = HttpStatusWithin(port, target, within);
            ++probes_;
            if (status != want) {
              ++failures_;
              std::lock_guard lock(mu_);
              if (first_failure_.empty()) {
                first_failure_ =
                    "\"" + status + "\" after " +
                    std::to_string(std::chrono::duration<double>(Clock::now() - start).count()) +
                    " s";
              }
            }
            std::this_thread::sleep_until(start + 250ms);
          }
        }) {}
  int Probes() const { return probes_; }
  int Failures() const { return failures_; }
  std::string FirstFailure() {
    std::lock_guard lock(mu_);
    return first_failure_;
  }

 private:
  std::atomic<int> probes_ = 0, failures_ = 0;
  std::mutex mu_;
  std::string first_failure_;
  std::jthread thread_;
};

struct FloodCase {
  const char* name;
  bool standalone;
  rlim_t agent_files;  // the agent's soft descriptor limit
  // How soon a request must be answered during the flood. An agent short of descriptors
  // closes a connection for every new one, which a loaded 2-core machine can hold up.
  std::chrono::milliseconds within;
};

class AgentPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_REQUIRE_OR_SKIP(SetFileLimit(kTestFiles)
                           ? ""
                           : "needs a descriptor limit of " + std::to_string(kTestFiles));
  }

  std::string ClusterConfig(int grpc_port, int http_port) {
    auto tls = MakeTLSMaterial(tls_.Path());
    return "grpc:\n  host: 127.0.0.1\n  port: " + std::to_string(grpc_port) +
           "\nhttp:\n  host: 127.0.0.1\n  port: " + std::to_string(http_port) +
           "\nauthentication:\n  tls:\n    enabled: true\n    cacert: " + tls.ca_path +
           "\n    certificate: " + tls.cert_path + "\n    key: " + tls.key_path +
           "\nservices:\n  health:\n    enabled: true\n  metric:\n    enabled: true\n";
  }

  TempDir tls_;
};

class PortFlood : public AgentPorts, public ::testing::WithParamInterface<FloodCase> {};

// 5,000 quick connections, then 1,500 idle ones held 15 s: HTTP (and SSH) answers within a
// second all along, the descriptors come back and SIGTERM stops the agent.
TEST_P(PortFlood, KeepsAnsweringAndRecovers) {
  const FloodCase& c = GetParam();
  const ReservedPort grpc_port, http_port;
  const int port = c.standalone ? kStandalonePort : http_port.Port();
  AgentOptions o;
  o.config_yaml = c.standalone ? "standalone: true\n" : ClusterConfig(grpc_port.Port(), port);
  ASSERT_TRUE(SetFileLimit(c.agent_files));
  AgentProcess agent(o);
  ASSERT_TRUE(SetFileLimit(kTestFiles));
  ASSERT_TRUE(agent.WaitForPort(port, 60s)) << agent.Stderr();
  // Standalone mode serves no HTTP routes: any answer is a 404.
  const std::string target = c.standalone ? "/" : "/health/liveness";
  const std::string want = c.standalone ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK";
  ASSERT_TRUE(Eventually([&] { return HttpStatusWithinASecond(port, target) == want; }, 20s, 50ms));
  if (c.standalone) {
    // The SSH server makes its host key as it starts.
    ASSERT_TRUE(Eventually([&] { return SshVersionWithinASecond(port); }, 20s, 50ms))
        << agent.Stderr();
  }
  const int start_fds = CountFds(agent.Pid());
  int ssh_probes = 0, ssh_failures = 0;
  auto ssh_probe = [&] {
    if (!c.standalone) return;
    ++ssh_probes;
    if (!SshVersionWithin(port, c.within)) ++ssh_failures;
  };
  {
    HttpProber prober(port, target, want, c.within);
    // Quick cycles, bounded in time should the port stop taking connections.
    int refused = 0;
    const auto quick_end = Clock::now() + 20s;
    for (int i = 0; i < 5000 && Clock::now() < quick_end; ++i) {
      const int fd = ConnectBy(port, Clock::now() + 5s);
      if (fd < 0) {
        ++refused;
        continue;
      }
      close(fd);
    }
    EXPECT_EQ(refused, 0);
    ssh_probe();
    // Idle connections, held 15 s: the multiplexer gives them to HTTP after 10 s of silence.
    std::vector<int> idle;
    const auto idle_end = Clock::now() + 20s;
    for (int i = 0; i < 1500 && Clock::now() < idle_end; ++i) {
      const int fd = ConnectBy(port, Clock::now() + 5s);
      if (fd >= 0) idle.push_back(fd);
    }
    const auto held_from = Clock::now();
    ssh_probe();
    std::this_thread::sleep_until(held_from + 12s);
    ssh_probe();
    std::this_thread::sleep_until(held_from + 15s);
    for (int fd : idle) close(fd);
    EXPECT_EQ(idle.size(), 1500u);
    ssh_probe();
    std::this_thread::sleep_for(1s);
    EXPECT_GT(prober.Probes(), 40);
    EXPECT_EQ(prober.Failures(), 0) << "first: " << prober.FirstFailure();
  }
  EXPECT_EQ(ssh_failures, 0) << "of " << ssh_probes;
  EXPECT_EQ(HttpStatusWithinASecond(port, target), want);
  EXPECT_TRUE(Eventually([&] { return CountFds(agent.Pid()) <= start_fds; }, 20s, 50ms))
      << CountFds(agent.Pid()) << " descriptors, " << start_fds << " at the start";
  const auto stop_start = Clock::now();
  kill(agent.Pid(), SIGTERM);
  EXPECT_EQ(agent.Wait(2s), 0) << "SIGTERM took longer than 2 s\n" << agent.Stderr();
  EXPECT_LT(Clock::now() - stop_start, 2s);
}

INSTANTIATE_TEST_SUITE_P(Modes, PortFlood,
                         ::testing::Values(FloodCase{"Standalone", true, kTestFiles, 1s},
                                           FloodCase{"Cluster", false, kTestFiles, 1s},
                                           // A common service default: the agent runs short.
                                           FloodCase{"StandaloneWith1024Files", true, 1024, 3s}),
                         [](const auto& info) { return std::string(info.param.name); });

class AdminChannelAdmission : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_REQUIRE_OR_SKIP(SetFileLimit(kTestFiles)
                           ? ""
                           : "needs a descriptor limit of " + std::to_string(kTestFiles));
    auto r = RunProgram(
        {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "admin", "-f", Key()});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::string Key() const { return keys_ / "admin"; }

  std::unique_ptr<AgentProcess> Start() {
    AgentOptions o;
    o.config_yaml = "standalone: true\n";
    auto agent = std::make_unique<AgentProcess>(o);
    fs::create_directories(agent->Home() + "/.ssh");
    std::ofstream(agent->Home() + "/.ssh/authorized_keys") << ReadFile(Key() + ".pub");
    EXPECT_TRUE(agent->WaitForPort(kStandalonePort, 60s)) << agent->Stderr();
    return agent;
  }

  // The operator's getpid and how long it took.
  std::pair<ProgramResult, double> GetPid() const {
    const auto start = Clock::now();
    ProgramResult r = RunProgram({"/usr/bin/ssh",
                                  "-F",
                                  "/dev/null",
                                  "-o",
                                  "StrictHostKeyChecking=no",
                                  "-o",
                                  "UserKnownHostsFile=/dev/null",
                                  "-o",
                                  "BatchMode=yes",
                                  "-o",
                                  "IdentitiesOnly=yes",
                                  "-o",
                                  "LogLevel=ERROR",
                                  "-o",
                                  "ConnectTimeout=60",
                                  "-i",
                                  Key(),
                                  "-p",
                                  std::to_string(kStandalonePort),
                                  "root@127.0.0.1",
                                  "getpid"});
    return {r, std::chrono::duration<double>(Clock::now() - start).count()};
  }

  // `n` connections that send their identification line; closed at once unless `keep`.
  static std::vector<int> Hellos(int n, bool keep) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      const int fd = ConnectBy(kStandalonePort, Clock::now() + 5s);
      if (fd < 0) continue;
      [[maybe_unused]] auto w = send(fd, "SSH-2.0-x\r\n", 11, MSG_NOSIGNAL);
      if (keep) {
        fds.push_back(fd);
      } else {
        close(fd);
      }
    }
    return fds;
  }

  TempDir keys_;
};

TEST_F(AdminChannelAdmission, ClientsThatLeftGiveTheirPlacesBackAndWaitersAreBounded) {
  auto agent = Start();
  auto [first, first_seconds] = GetPid();
  ASSERT_EQ(first.status, 0) << first.err << agent->Stderr();
  const int start_fds = CountFds(agent->Pid());
  const int start_threads = CountThreads(agent->Pid());

  // Forty clients that sent their line and left: the operator is not kept waiting for them.
  // The agent is held while they come and go, so it meets each one after it has left; on a
  // loaded machine it could otherwise read a line before its sender's close arrives and
  // rightly take a token for a client still there.
  ASSERT_EQ(kill(agent->Pid(), SIGSTOP), 0);
  Hellos(40, /*keep=*/false);
  ASSERT_EQ(kill(agent->Pid(), SIGCONT), 0);
  auto [after_drop, drop_seconds] = GetPid();
  ASSERT_EQ(after_drop.status, 0) << after_drop.err;
  EXPECT_EQ(after_drop.out, std::to_string(agent->Pid()) + "\n");
  EXPECT_LT(drop_seconds, 3.0);
  EXPECT_TRUE(Eventually([&] { return CountThreads(agent->Pid()) <= start_threads; }, 10s, 50ms))
      << CountThreads(agent->Pid()) << " threads, " << start_threads << " at the start";
  EXPECT_TRUE(Eventually([&] { return CountFds(agent->Pid()) <= start_fds; }, 10s, 50ms))
      << CountFds(agent->Pid()) << " descriptors, " << start_fds << " at the start";

  // A hundred that stay: the tokens left are handed out, a bounded number waits for later
  // ones and the others are closed at once.
  // Answers and closes are gathered from all at once until the burst is in and a second
  // passes without news; a loaded machine gets up to 20 s. Tokens that come back meanwhile
  // (one every two seconds) widen the upper bound.
  const auto burst_start = Clock::now();
  auto held = Hellos(100, /*keep=*/true);
  ASSERT_EQ(held.size(), 100u);
  int answered = 0, closed = 0;
  std::vector<std::string> got(held.size());
  std::vector<bool> settled(held.size(), false);
  const auto deadline = Clock::now() + 20s;
  for (;;) {
    std::vector<pollfd> pending;
    std::vector<size_t> which;
    for (size_t i = 0; i < held.size(); ++i) {
      if (settled[i]) continue;
      pending.push_back({held[i], POLLIN, 0});
      which.push_back(i);
    }
    const int wait_ms =
        answered >= 25 ? std::min(1000, MillisLeft(deadline)) : MillisLeft(deadline);
    if (pending.empty() || wait_ms <= 0) break;
    const int ready = poll(pending.data(), pending.size(), wait_ms);
    if (ready <= 0) break;
    for (size_t k = 0; k < pending.size(); ++k) {
      if (pending[k].revents == 0) continue;
      const size_t i = which[k];
      char buf[256];
      const ssize_t n = recv(held[i], buf, sizeof(buf), 0);
      if (n <= 0) {
        ++closed;
        settled[i] = true;
        continue;
      }
      got[i].append(buf, static_cast<size_t>(n));
      if (got[i].find("\r\n") != std::string::npos) {
        settled[i] = true;
        if (got[i].rfind("SSH-2.0-OrbweaveAgent\r\n", 0) == 0) ++answered;
      }
    }
  }
  const int waiting = 100 - answered - closed;
  const double waited = std::chrono::duration<double>(Clock::now() - burst_start).count();
  EXPECT_GE(answered, 25);  // the burst, less what the probes took
  EXPECT_LE(answered, 30 + static_cast<int>(waited / 2) + 1) << "in " << waited << " s";
  EXPECT_GT(waiting, 0);
  EXPECT_LE(waiting, 30);
  EXPECT_LE(CountThreads(agent->Pid()), start_threads + answered + 30 + 5);
  for (int fd : held) close(fd);
  // The waiters' places come back too: the operator waits for one token at most.
  auto [after_hold, hold_seconds] = GetPid();
  ASSERT_EQ(after_hold.status, 0) << after_hold.err;
  EXPECT_LT(hold_seconds, 5.0);
  EXPECT_TRUE(Eventually([&] { return CountThreads(agent->Pid()) <= start_threads; }, 10s, 50ms))
      << CountThreads(agent->Pid()) << " threads, " << start_threads << " at the start";
  EXPECT_TRUE(Eventually([&] { return CountFds(agent->Pid()) <= start_fds; }, 10s, 50ms))
      << CountFds(agent->Pid()) << " descriptors, " << start_fds << " at the start";
  EXPECT_EQ(agent->Stop(SIGTERM), 0) << agent->Stderr();
}

// 200 clients that send their identification line and then nothing, held open: the operator
// is answered and logged in all the same, those that got their turn are closed at the end of
// the handshake's time, and HTTP on the port answers throughout.
TEST_F(AdminChannelAdmission, StalledGreetersDoNotKeepTheOperatorOut) {
  auto agent = Start();
  auto [first, first_seconds] = GetPid();
  ASSERT_EQ(first.status, 0) << first.err << agent->Stderr();
  HttpProber http(kStandalonePort, "/", "HTTP/1.1 404 Not Found", 1s);

  std::vector<int> stalled;
  for (int i = 0; i < 200; ++i) {
    const int fd = ConnectBy(kStandalonePort, Clock::now() + 5s);
    if (fd < 0) continue;
    [[maybe_unused]] auto w = send(fd, "SSH-2.0-stall\r\n", 15, MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  ASSERT_EQ(stalled.size(), 200u);
  // Each is answered (its turn came) or closed (a newer one took its place); at most 30 wait.
  std::vector<std::string> got(stalled.size());
  std::vector<bool> answered(stalled.size(), false), closed(stalled.size(), false);
  auto settled = [&] {
    int n = 0;
    for (size_t i = 0; i < stalled.size(); ++i) n += answered[i] || closed[i];
    return n;
  };
  auto take = [&](int wait_ms) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < stalled.size(); ++i) {
      if (closed[i]) continue;
      fds.push_back({stalled[i], POLLIN, 0});
      which.push_back(i);
    }
    if (fds.empty() || poll(fds.data(), fds.size(), wait_ms) <= 0) return;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      const size_t i = which[k];
      char buf[4096];
      const ssize_t n = recv(stalled[i], buf, sizeof(buf), 0);
      if (n <= 0) {
        closed[i] = true;
        continue;
      }
      got[i].append(buf, static_cast<size_t>(n));
      if (got[i].rfind("SSH-2.0-OrbweaveAgent\r\n", 0) == 0) answered[i] = true;
    }
  };
  const auto settle_deadline = Clock::now() + 30s;
  while (settled() < 170 && Clock::now() < settle_deadline) take(MillisLeft(settle_deadline));
  ASSERT_GE(settled(), 170);
  const std::vector<bool> had_turn = answered;

  // The operator's greeting, then a whole login, each from its own start.
  const auto greeting_start = Clock::now();
  EXPECT_TRUE(SshVersionWithin(kStandalonePort, 15s)) << agent->Stderr();
  const double greeting_seconds =
      std::chrono::duration<double>(Clock::now() - greeting_start).count();
  auto [login, login_seconds] = GetPid();
  EXPECT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out, std::to_string(agent->Pid()) + "\n");
  EXPECT_LT(login_seconds, 20.0);
  std::cerr << "greeting answered in " << greeting_seconds << " s, login in " << login_seconds
            << " s\n";

  // Those answered never go on with the key exchange: closed once their 10 s are up. (The
  // waiters' turns keep coming, one every two seconds; those seen before are looked at.)
  EXPECT_GT(std::count(had_turn.begin(), had_turn.end(), true), 0);
  const auto drop_deadline = Clock::now() + 40s;
  auto all_answered_closed = [&] {
    for (size_t i = 0; i < stalled.size(); ++i) {
      if (had_turn[i] && !closed[i]) return false;
    }
    return true;
  };
  while (!all_answered_closed() && Clock::now() < drop_deadline) take(MillisLeft(drop_deadline));
  EXPECT_TRUE(all_answered_closed());
  for (int fd : stalled) close(fd);
  EXPECT_GT(http.Probes(), 0);
  EXPECT_EQ(http.Failures(), 0) << http.FirstFailure();
  EXPECT_EQ(agent->Stop(SIGTERM), 0) << agent->Stderr();
}

TEST_F(AgentPorts, MetricsAreGzippedForClientsThatAskForIt) {
  const ReservedPort grpc_port, http_port;
  const int port = http_port.Port();
  AgentOptions o;
  o.config_yaml = ClusterConfig(grpc_port.Port(), port);
  AgentProcess agent(o);
  ASSERT_TRUE(agent.WaitForPort(port, 60s)) << agent.Stderr();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  auto compressed = RunProgram({"/usr/bin/curl", "-sS", "--compressed", "-D", "-", url});
  ASSERT_EQ(compressed.status, 0) << compressed.err;
  EXPECT_NE(compressed.out.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos)
      << compressed.out.substr(0, 500);
  EXPECT_NE(compressed.out.find("\npromhttp_metric_handler_requests_total{code=\"200\"}"),
            std::string::npos);
  auto plain = RunProgram({"/usr/bin/curl", "-sS", "-D", "-", url});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.find("Content-Encoding"), std::string::npos);
  EXPECT_NE(plain.out.find("\npromhttp_metric_handler_requests_total{code=\"200\"}"),
            std::string::npos);
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Stderr();
}

}  // namespace
}  // namespace ow::testing
