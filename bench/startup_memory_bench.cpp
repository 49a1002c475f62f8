// Start-up and idle memory of the standalone agent against a bare grpc++ server with mutual TLS
// (bare_grpc_server), in the same run. Both are started the same way, as the black-box tests
// start the agent: a private mount namespace with fresh directories bound over /var/lib and a
// prepared one over /root (the standalone material, made once by a first agent), in a network
// namespace of this program's own.
//
// start-up: from fork to the first answered ContainerList, alternating agent and bare server;
//   the median of the runs on each side and their ratio, also net of the launcher (fork, the
//   namespace and binds, exec of /bin/true to its exit).
// --timeline: one start of the agent with its debug log, each line printed at its offset from
//   the fork, then the first answer's.
// idle: both started together and left alone for 60 s; their resident memory by kind, the number
//   of shared objects they map, and with --mappings the resident memory per mapped file.
//
//   startup_memory_bench [--runs N] [--idle-seconds S] [--no-idle] [--no-startup] [--mappings]
//                        [--timeline] [--agent PATH] [--agent-env NAME=VALUE]...
// --agent: another build of the agent, or a program that runs one (under strace, perf, ...).
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench/smaps.h"
#include "bench/stats.h"
#include "pkg/api/v1/vuzuvivoz.grpc.pb.h"
#include "tests/support/agent_process.h"
#include "tests/support/programs.h"
#include "tests/support/testing.h"

namespace {

namespace gen = ::orbweave::api::v1;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kAgentPort = 7331;  // a standalone agent's fixed gRPC port
constexpr int kBareIdlePort = 7333;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "startup_memory_bench: %s\n", what.c_str());
  std::exit(1);
}

// Moves this process (and what it starts) into a new network namespace with its loopback up.
void PrivateLoopback() {
  if (unshare(CLONE_NEWNET) != 0) Die(std::string("unshare(CLONE_NEWNET): ") + strerror(errno));
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  if (fd >= 0) close(fd);
  if (!up) Die("loopback up");
}

// The directories a started program sees; /var/lib is fresh for every start.
struct Dirs {
  ow::testing::TempDir root;
  std::string home = root / "root";
  std::string config = home + "/.config/orbweave-agent";
  std::string work = root / "work";
  std::string logs = root / "logs";
  Dirs() {
    for (const auto& d : {home, work, logs}) fs::create_directories(d);
    root.WriteFile("work/orbweave-vuzuvivoz.yaml", "standalone: true\nproduction: true\n");
  }
};

struct Started {
  pid_t pid = -1;
  std::string var_lib, err_path;
};

// Starts `args` as the tests start the agent; its standard error goes to a file of its own.
Started Launch(const Dirs& dirs, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& extra_env, const std::string& tag) {
  static int count = 0;
  Started s;
  s.var_lib = dirs.root / ("varlib-" + std::to_string(++count));
  s.err_path = dirs.logs + "/" + tag + "-" + std::to_string(count) + ".err";
  fs::create_directories(s.var_lib);
  std::vector<std::string> env{"HOME=/root", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  for (const auto& [k, v] : extra_env) env.push_back(k + "=" + v);
  std::vector<std::string> argv_s = args;
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string& home = dirs.home;
  const std::string& work = dirs.work;
  s.pid = fork();
  if (s.pid == 0) {
    const int err = open(s.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (err < 0 || devnull < 0 || dup2(devnull, 0) < 0 || dup2(devnull, 1) < 0 ||
        dup2(err, 2) < 0 || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(s.var_lib.c_str(), "/var/lib", nullptr, MS_BIND, nullptr) != 0 ||
        mount(home.c_str(), "/root", nullptr, MS_BIND, nullptr) != 0 || chdir(work.c_str()) != 0) {
      _exit(120);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(121);
  }
  if (s.pid < 0) Die("fork");
  return s;
}

int Reap(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(1ms);
  }
  return status;
}

void Stop(Started& s) {
  kill(s.pid, SIGTERM);
  if (Reap(s.pid, 20s) < 0) std::fprintf(stderr, "pid %d did not stop on SIGTERM\n", s.pid);
  std::error_code ec;
  fs::remove_all(s.var_lib, ec);
}

bool Listening(int port) {
  const int fd = ow::testing::DialLoopback(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

bool Alive(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

struct Client {
  std::string ca, cert, key;
  // One ContainerList on a fresh channel; true when answered.
  bool Call(int port) const {
    auto stub = gen::VuzuvivozService::NewStub(ow::testing::MutualTLSChannel(port, ca, cert, key));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    google::protobuf::Empty req;
    gen::ContainerListResponse reply;
    return stub->ContainerList(&ctx, req, &reply).ok();
  }
};

// Polls the port (every 100 us) until it takes a connection, then calls until answered; when
// the port first took a connection goes to `listening`.
bool WaitAnswered(const Client& client, const Started& s, int port, std::chrono::seconds limit,
                  Clock::time_point* listening = nullptr) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && Alive(s.pid)) {
    if (!Listening(port)) {
      std::this_thread::sleep_for(100us);
      continue;
    }
    if (listening != nullptr && *listening == Clock::time_point{}) *listening = Clock::now();
    if (client.Call(port)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

std::string agent_binary = ow::testing::AgentProcess::BinaryPath();
std::vector<std::string> AgentArgs() { return {agent_binary}; }
std::vector<std::string> BareArgs(const Dirs& d, int port) {
  return {OW_BARE_GRPC_SERVER, d.config + "/ca-cert.pem", d.config + "/server-cert.pem",
          d.config + "/server-key.pem", "127.0.0.1:" + std::to_string(port)};
}

void CompareStartup(const Dirs& dirs, const Client& client, int runs,
                    const std::map<std::string, std::string>& agent_env) {
  std::vector<double> launcher, bare, agent;
  for (int i = 0; i < runs; ++i) {
    {
      const auto t0 = Clock::now();
      Started s = Launch(dirs, {"/bin/true"}, {}, "true");
      Reap(s.pid, 10s);
      launcher.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      fs::remove_all(s.var_lib);
    }
    for (const bool is_agent : {false, true}) {
      const auto t0 = Clock::now();
      Started s = is_agent ? Launch(dirs, AgentArgs(), agent_env, "agent")
                           : Launch(dirs, BareArgs(dirs, kAgentPort), {}, "bare");
      if (!WaitAnswered(client, s, kAgentPort, 30s)) {
        Die(std::string(is_agent ? "agent" : "bare server") + " did not answer:\n" +
            ow::testing::ReadFile(s.err_path));
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      (is_agent ? agent : bare).push_back(ms);
      Stop(s);
    }
  }
  const auto sl = ow::bench::Summarize(launcher), sb = ow::bench::Summarize(bare),
             sa = ow::bench::Summarize(agent);
  std::printf(
      "start-up to the first answered call (%d runs each): ratio %.3f (limit 1.5), "
      "net of the launcher %.3f\n",
      runs, sa.median / sb.median, (sa.median - sl.median) / (sb.median - sl.median));
  ow::bench::PrintSides("bare grpc++", sb, "agent", sa, "ms", 2);
  std::printf("    launcher alone (/bin/true): %s\n", ow::bench::Describe(sl, "ms", 2).c_str());
}

// The agent's debug log along the way to its first answer.
void Timeline(const Dirs& dirs, const Client& client,
              std::map<std::string, std::string> agent_env) {
  agent_env["OW_PRODUCTION"] = "false";
  const double wall0 =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto t0 = Clock::now();
  Started s = Launch(dirs, AgentArgs(), agent_env, "agent");
  Clock::time_point listening{};
  if (!WaitAnswered(client, s, kAgentPort, 30s, &listening)) Die("agent did not answer");
  const double answered = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const double listened = std::chrono::duration<double, std::milli>(listening - t0).count();
  Stop(s);
  std::istringstream log(ow::testing::ReadFile(s.err_path));
  for (std::string line; std::getline(log, line);) {
    const size_t ts = line.find("\"ts\":");
    if (ts == std::string::npos) continue;
    const double at = (std::stod(line.substr(ts + 5)) - wall0) * 1000;
    if (at > answered + 1000) break;  // the stop's lines
    std::printf("  %8.2f ms  %s\n", at, line.c_str());
  }
  std::printf("  %8.2f ms  the gRPC port takes connections\n", listened);
  std::printf("  %8.2f ms  first answer\n", answered);
}

using ow::bench::Memory;
using ow::bench::ReadMemory;

void PrintMemory(const char* who, const Memory& m, bool mappings) {
  std::printf("  %s: resident %.1f MiB: file-backed %ld kB, anonymous %ld kB; %ld shared objects\n",
              who, m.rss / 1024.0, m.rss - m.anonymous, m.anonymous, m.shared_objects);
  if (!mappings) return;
  std::vector<std::pair<long, std::string>> sorted;
  for (const auto& [n, kib] : m.per_file) sorted.emplace_back(kib, n);
  std::sort(sorted.rbegin(), sorted.rend());
  for (const auto& [kib, n] : sorted) {
    if (kib >= 32) std::printf("    %6ld kB  %s\n", kib, n.c_str());
  }
}

void CompareIdle(const Dirs& dirs, int seconds, bool mappings,
                 const std::map<std::string, std::string>& agent_env) {
  const auto t0 = Clock::now();
  Started agent = Launch(dirs, AgentArgs(), agent_env, "agent");
  Started bare = Launch(dirs, BareArgs(dirs, kBareIdlePort), {}, "bare");
  for (const auto& [s, port] : {std::pair{&agent, kAgentPort}, {&bare, kBareIdlePort}}) {
    bool listening = false;
    for (auto deadline = Clock::now() + 30s; !listening && Clock::now() < deadline;
         std::this_thread::sleep_for(1ms)) {
      listening = Listening(port);
    }
    if (!listening || !Alive(s->pid)) Die("did not start:\n" + ow::testing::ReadFile(s->err_path));
  }
  std::this_thread::sleep_until(t0 + std::chrono::seconds(seconds));
  const Memory ma = ReadMemory(agent.pid), mb = ReadMemory(bare.pid);
  std::printf(
      "idle %d s after start: agent resident %.1f MiB (limit 25 MiB), bare grpc++ %.1f MiB\n",
      seconds, ma.rss / 1024.0, mb.rss / 1024.0);
  PrintMemory("agent", ma, mappings);
  PrintMemory("bare grpc++", mb, mappings);
  Stop(agent);
  Stop(bare);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20, idle_seconds = 60;
  bool startup = true, idle = true, mappings = false, timeline = false;
  std::map<std::string, std::string> agent_env;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--idle-seconds" && i + 1 < argc) {
      idle_seconds = std::atoi(argv[++i]);
    } else if (arg == "--no-idle") {
      idle = false;
    } else if (arg == "--no-startup") {
      startup = false;
    } else if (arg == "--mappings") {
      mappings = true;
    } else if (arg == "--agent" && i + 1 < argc) {
      agent_binary = argv[++i];
    } else if (arg == "--timeline") {
      timeline = true;
    } else if (arg == "--agent-env" && i + 1 < argc) {
      const std::string_view kv = argv[++i];
      const size_t eq = kv.find('=');
      if (eq != std::string_view::npos)
        agent_env[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--runs N] [--idle-seconds S] [--no-idle] [--no-startup] "
                   "[--mappings] [--timeline] [--agent PATH] [--agent-env NAME=VALUE]...\n",
                   argv[0]);
      return 2;
    }
  }
  if (geteuid() != 0) Die("needs root (namespaces and bind mounts)");
  PrivateLoopback();
  Dirs dirs;
  {
    // The first start makes the standalone material (a 4096-bit authority); later starts reuse it.
    Started first = Launch(dirs, {ow::testing::AgentProcess::BinaryPath()}, agent_env, "agent");
    bool made = false;
    for (auto deadline = Clock::now() + 120s; !made && Clock::now() < deadline && Alive(first.pid);
         std::this_thread::sleep_for(10ms)) {
      made = fs::exists(dirs.config + "/server-key.pem") && Listening(kAgentPort);
    }
    if (!made) Die("the first agent did not start:\n" + ow::testing::ReadFile(first.err_path));
    Stop(first);
  }
  const Client client{ow::testing::ReadFile(dirs.config + "/ca-cert.pem"),
                      ow::testing::ReadFile(dirs.config + "/server-cert.pem"),
                      ow::testing::ReadFile(dirs.config + "/server-key.pem")};
  std::printf("load: %s", ow::testing::ReadFile("/proc/loadavg").c_str());
  if (timeline) Timeline(dirs, client, agent_env);
  if (startup) CompareStartup(dirs, client, runs, agent_env);
  if (idle) CompareIdle(dirs, idle_seconds, mappings, agent_env);
  return 0;
}
