// Three relays, each in UTS and mount namespaces of its own (host names rank0..rank2), on
// 127.0.0.2-4: they form the group, the first rank starts a stand-in launcher with the host
// list, and its remote-shell requests run on the other ranks, routed by address and by name.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/mpi/environment.h"
#include "internal/pkg/util/encoding/encoding.h"
#include "lib/gocompat/gocompat.h"
#include "tests/support/programs.h"
#include "tests/support/relay_testing.h"
#include "tests/support/testing.h"
#include "tests/support/thread_limit_testing.h"

namespace ow::rankrelay::testing {
namespace {

using ow::testing::ReadFile;
using ow::testing::RunProgram;
using ow::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

std::string MountNamespaceOf(pid_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), &st) != 0) return "";
  return std::to_string(st.st_ino);
}

// The mount namespace of `pid` once it has left ours (it unshares right after the fork).
std::string OwnMountNamespaceOf(pid_t pid) {
  const std::string ours = MountNamespaceOf(::getpid());
  std::string theirs;
  ow::testing::Eventually([&] { return (theirs = MountNamespaceOf(pid)) != ours; }, kLong,
                          std::chrono::milliseconds(5));
  return theirs;
}

socklen_t Address(const std::string& name, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data() + 1, name.size() - 1);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
}

// Connects to the relay socket `name` (retrying while the relay sets it up) and writes `bytes`.
bool SendRaw(const std::string& name, const Bytes& bytes) {
  UniqueFd fd;
  sockaddr_un addr;
  const socklen_t len = Address(name, addr);
  const bool connected = ow::testing::Eventually(
      [&] {
        fd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), len) == 0;
      },
      kLong);
  if (!connected) return false;
  // As the agent does: the whole request, then wait for the relay's close. (A relay that
  // refuses the peer closes at once, perhaps before the request is written.)
  bool ok = ::send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(bytes.size());
  ::shutdown(fd.Get(), SHUT_WR);
  char byte;
  (void)::read(fd.Get(), &byte, 1);
  return ok;
}

// Polls until `path` holds `want` (or, with `want` empty, anything).
bool WaitFile(const std::string& path, const std::string& want = "") {
  return ow::testing::Eventually(
      [&] {
        const std::string text = ReadFile(path);
        return want.empty() ? !text.empty() : text == want;
      },
      kLong);
}

// The same from a process in the mount namespace of `pid`.
bool SendRawFrom(pid_t pid, const std::string& name, const Bytes& bytes) {
  int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setns(ns, CLONE_NEWNS) != 0) ::_exit(2);
    ::_exit(SendRaw(name, bytes) ? 0 : 1);
  }
  ::close(ns);
  int st = 0;
  ::waitpid(child, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The environment of every relay of a test's Open MPI group (slots per host, hosts in all, the
// test's programs first in PATH); called with what one relay gets on top.
class GroupEnv {
 public:
  GroupEnv(const TempDir& dir, int slots, int hosts)
      : common_{"RANKRELAY_SLOTS=" + std::to_string(slots),
                "RANKRELAY_TOTAL_HOSTS=" + std::to_string(hosts), "RANKRELAY_IMPL=openmpi",
                "PATH=" + (dir / "bin") + ":/usr/bin:/bin"} {}
  std::vector<std::string> operator()(std::vector<std::string> more) const {
    more.insert(more.end(), common_.begin(), common_.end());
    return more;
  }

 private:
  std::vector<std::string> common_;
};

// At the end of a test: the test's scripts told to stop waiting (out/stop), and the processes
// whose ids they wrote to `pidfiles` (under `dir`) killed with their process groups (a relay
// starts each program in a group of its own), and waited for: they are the relays' children,
// and may outlive them.
class Leftovers {
 public:
  // Whether `pid`, or a process of its group, runs (a zombie waits only for its parent).
  static bool Running(pid_t pid) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename();
      if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
      // "pid (comm) state ppid pgrp ...": the command may hold blanks and parentheses.
      const std::string text = ReadFile((it->path() / "stat").string());
      const std::size_t paren = text.rfind(')');
      if (paren == std::string::npos) continue;
      std::istringstream rest(text.substr(paren + 1));
      std::string state;
      pid_t ppid = 0, pgrp = 0;
      rest >> state >> ppid >> pgrp;
      if ((std::stoi(name) == pid || pgrp == pid) && state != "Z" && state != "X") return true;
    }
    return false;
  }

  Leftovers(const TempDir& dir, std::vector<std::string> pidfiles)
      : dir_(dir), pidfiles_(std::move(pidfiles)) {}
  ~Leftovers() {
    dir_.WriteFile("out/stop", "");
    for (const std::string& pidfile : pidfiles_) {
      const std::string text = ReadFile(dir_ / pidfile);
      if (text.empty()) continue;
      const pid_t pid = std::stoi(text);
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      EXPECT_TRUE(ow::testing::Eventually([&] { return !Running(pid); }))
          << "process " << pid << " of " << pidfile << " or its group is still there";
    }
  }

 private:
  const TempDir& dir_;
  std::vector<std::string> pidfiles_;
};

TEST(Group, ThreeRanksLaunchAndRouteRequests) {
  OW_REQUIRE_OR_SKIP(::geteuid() == 0 ? "" : "needs root for namespaces");
  TempDir dir;
  const std::string out = dir / "out";
  ::mkdir(out.c_str(), 0755);
  ::mkdir((dir / "bin").c_str(), 0755);
  // What the relays leave running when they end.
  const Leftovers leftovers(dir, {"out/r2.pid", "out/mpirun.pid"});
  ::symlink(kRelayBinary, (dir / "bin/rsh-wrapper").c_str());
  // The stand-in launcher: records its arguments, asks for one command by address, one by host
  // name and one for a host that is no member, then runs until the test lets it go.
  dir.WriteFile("bin/mpirun",
                "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + out +
                    "/mpirun.args\n"
                    // Outputs of its own: the relay's would stay open after the relay ends.
                    "exec > " +
                    out +
                    "/mpirun.log 2>&1\n"
                    "rsh-wrapper 127.0.0.2 echo self '>' " +
                    out +
                    "/r0 || exit 9\n"
                    "rsh-wrapper -x 127.0.0.3 echo by-address '>' " +
                    out +
                    "/r1 '&&' exit 3 || exit 9\n"
                    "rsh-wrapper -p 22 rank2 'cd /tmp echo' by-name '>' " +
                    out +
                    "/r2 "
                    "'&&' echo '$$' '>' " +
                    out +
                    "/r2.pid '&&' exec sleep 600 '>/dev/null' '2>&1' || exit 9\n"
                    "rsh-wrapper nohost echo dropped '>' " +
                    out +
                    "/r3 || exit 9\n"
                    "echo $$ > " +
                    out +
                    "/mpirun.pid\n"
                    "i=0; while [ ! -e " +
                    out +
                    "/stop ] && [ $i -lt 1200 ]; do sleep 0.05; "
                    "i=$((i+1)); done\n",
                0755);
  const GroupEnv env(dir, 2, 3);

  Child rank0({.argv = {"/ow-wrapper/rankrelay", "./app"},
               .env = env({"RANKRELAY_LISTEN_ADDR=127.0.0.2"}),
               .hostname = "rank0"});
  std::string line;
  mpi::Rank0 announced;
  ASSERT_NO_FATAL_FAILURE(ReadAnnouncement(rank0, line, announced));
  auto peer = [&](const std::string& addr) {
    return env({"RANKRELAY_LISTEN_ADDR=" + addr, "RANKRELAY_GOSSIP_KEY=" + announced.GossipKey,
                "RANKRELAY_JOIN_HOSTPORT=127.0.0.2:" + announced.Port});
  };
  Child rank1(
      {.argv = {"/ow-wrapper/rankrelay", "./app"}, .env = peer("127.0.0.3"), .hostname = "rank1"});

  // The request socket is named after each relay's mount namespace.
  const std::string name1 = "@rankrelay-" + OwnMountNamespaceOf(rank1.Pid());
  // A peer in another mount namespace (this test) is refused; a bad request from the relay's
  // own namespace too; the relay goes on either way.
  auto request = util::encoding::EncodeRecord(std::vector<std::string>{"127.0.0.2", "true"});
  ASSERT_TRUE(request);
  SendRaw(name1, *request);  // closed as soon as the relay accepts it, whatever was written
  EXPECT_TRUE(rank1.WaitErr("refused a request on the local socket: process ")) << rank1.Err();
  EXPECT_TRUE(rank1.WaitErr(" is in another mount namespace\n")) << rank1.Err();
  ASSERT_TRUE(SendRawFrom(rank1.Pid(), name1, Bytes{0x05, 0xff, 0x81, 0x00}));
  EXPECT_TRUE(rank1.WaitErr("refused a request on the local socket: unexpected EOF\n"))
      << rank1.Err();

  Child rank2(
      {.argv = {"/ow-wrapper/rankrelay", "./app"}, .env = peer("127.0.0.4"), .hostname = "rank2"});

  // rank1 ends when its forwarded command does, here with that command's failure.
  EXPECT_EQ(rank1.Finish(), 1) << rank1.Err();
  EXPECT_EQ(ReadFile(out + "/r1"), "by-address\n");
  EXPECT_EQ(rank1.Out(), "_ORBWEAVE_MPI_ \n");
  EXPECT_TRUE(rank1.Err().ends_with(" exit status 3\n")) << rank1.Err();
  ASSERT_TRUE(WaitFile(out + "/r2", "by-name\n")) << rank2.Err();
  ASSERT_TRUE(WaitFile(out + "/mpirun.pid")) << rank0.Err();

  auto args = ReadFile(out + "/mpirun.args");
  std::vector<std::string> lines;
  for (std::size_t s = 0; s < args.size();) {
    std::size_t nl = args.find('\n', s);
    lines.push_back(args.substr(s, nl - s));
    s = nl + 1;
  }
  ASSERT_EQ(lines.size(), 9u) << args;
  EXPECT_EQ(lines[0], "-H");
  std::set<std::string> hosts;
  for (std::size_t s = 0; s <= lines[1].size();) {
    std::size_t comma = std::min(lines[1].find(',', s), lines[1].size());
    hosts.insert(lines[1].substr(s, comma - s));
    s = comma + 1;
  }
  EXPECT_EQ(hosts, (std::set<std::string>{"127.0.0.2:2", "127.0.0.3:2", "127.0.0.4:2"}))
      << lines[1];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
            (std::vector<std::string>{"--mca", "plm_rsh_agent", "/ow-wrapper/rsh-wrapper", "-np",
                                      "6", "--allow-run-as-root", "./app"}));

  // Each relay listens on its own name, as ss lists them.
  auto ss = RunProgram({"/usr/bin/ss", "-xl"});
  std::set<std::string> names;
  for (const Child* c : {&rank0, &rank2}) {
    const std::string name = "@rankrelay-" + MountNamespaceOf(c->Pid());
    EXPECT_NE(ss.out.find(name + " "), std::string::npos) << name << "\n" << ss.out;
    names.insert(name);
  }
  names.insert(name1);
  EXPECT_EQ(names.size(), 3u);

  // A stop signal ends the others with 0 and no marker line; the request for "nohost" was
  // dropped without ending anything, and the one for the first rank itself ignored.
  rank2.Signal(SIGTERM);
  rank0.Signal(SIGTERM);
  EXPECT_EQ(rank2.Finish(), 0) << rank2.Err();
  EXPECT_EQ(rank0.Finish(), 0) << rank0.Err();
  EXPECT_EQ(rank2.Out(), "");
  EXPECT_EQ(rank0.Out(), line + "\n");
  EXPECT_EQ(::access((out + "/r3").c_str(), F_OK), -1);
  // The first rank ignores commands sent to it.
  EXPECT_EQ(::access((out + "/r0").c_str(), F_OK), -1);
}

int Threads(pid_t pid) {
  const std::string n = ow::testing::ProcStatusField(pid, "Threads");
  return n.empty() ? -1 : std::stoi(n);
}

int OpenFiles(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Peak resident memory of `pid` in KiB.
long PeakKiB(pid_t pid) {
  const std::string n = ow::testing::ProcStatusField(pid, "VmHWM");
  return n.empty() ? -1 : std::stol(n);
}

// In a child process in the mount namespace of `pid`: `count` connections to `name` that send
// nothing, made before `ready[1]` is written and held until `hold[0]` reads its end. The
// child keeps only those two ends.
pid_t IdleFrom(pid_t pid, const std::string& name, int count, const int ready[2],
               const int hold[2]) {
  int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    if (::setns(ns, CLONE_NEWNS) != 0) ::_exit(2);
    std::vector<int> fds;
    sockaddr_un addr;
    const socklen_t len = Address(name, addr);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(3);
      fds.push_back(fd);
    }
    [[maybe_unused]] auto w = ::write(ready[1], "x", 1);
    char byte;
    (void)::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ns);
  return child;
}

// What a process of another container can do to the relay's socket, and what the relay's own
// job still gets through: idle connections from another mount namespace, more than the relay
// has descriptors; a request of 64 MiB; more idle connections from the relay's own namespace
// than it reads requests at once, at first with the relay out of descriptors. Meanwhile the
// first rank's launcher sends a remote-shell request to the second rank, which runs it.
TEST(LocalSocket, HoldsAgainstIdleForeignAndOversizedPeers) {
  OW_REQUIRE_OR_SKIP(::geteuid() == 0 ? "" : "needs root for namespaces");
  constexpr int kForeign = 1100;
  constexpr rlim_t kRelayFiles = 256;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  OW_REQUIRE_OR_SKIP(files.rlim_max >= 4096 ? "" : "needs a descriptor limit of 4096");
  if (files.rlim_cur < 4096) {
    files.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  TempDir dir;
  const std::string out = dir / "out";
  ::mkdir(out.c_str(), 0755);
  ::mkdir((dir / "bin").c_str(), 0755);
  const Leftovers leftovers(dir, {"out/mpirun.pid"});
  ::symlink(kRelayBinary, (dir / "bin/rsh-wrapper").c_str());
  dir.WriteFile("bin/mpirun",
                "#!/bin/sh\nexec > " + out + "/mpirun.log 2>&1\necho $$ > " + out +
                    "/mpirun.pid\nrsh-wrapper 127.0.0.6 echo through '>' " + out +
                    "/r1 || exit 9\ni=0; while [ ! -e " + out +
                    "/stop ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n",
                0755);
  const GroupEnv env(dir, 1, 2);
  Child rank0({.argv = {"/ow-wrapper/rankrelay", "./app"},
               .env = env({"RANKRELAY_LISTEN_ADDR=127.0.0.5"}),
               .hostname = "rank0",
               .files = kRelayFiles});
  std::string line;
  mpi::Rank0 announced;
  ASSERT_NO_FATAL_FAILURE(ReadAnnouncement(rank0, line, announced));
  const std::string name = "@rankrelay-" + OwnMountNamespaceOf(rank0.Pid());
  sockaddr_un addr;
  const socklen_t addr_len = Address(name, addr);
  ASSERT_TRUE(ow::testing::Eventually([&] {
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return ::connect(probe.Get(), reinterpret_cast<sockaddr*>(&addr), addr_len) == 0;
  }));
  const int base_threads = Threads(rank0.Pid());
  ASSERT_GT(base_threads, 0);

  // Each foreign connection is closed by the relay without a byte read, and the relay stays.
  std::vector<UniqueFd> foreign;
  const auto flood_deadline = std::chrono::steady_clock::now() + kLong;
  while (foreign.size() < kForeign && std::chrono::steady_clock::now() < flood_deadline) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(fd);
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), addr_len) == 0) {
      foreign.push_back(std::move(fd));
    } else {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);  // the listen queue is full: again
    }
  }
  ASSERT_EQ(foreign.size(), static_cast<std::size_t>(kForeign));
  std::size_t closed = 0;
  for (auto& fd : foreign) {
    pollfd p{fd.Get(), POLLIN, 0};
    char byte;
    const int left =
        static_cast<int>(std::max<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               flood_deadline - std::chrono::steady_clock::now())
                                               .count(),
                                           1));
    if (::poll(&p, 1, left) == 1 && ::read(fd.Get(), &byte, 1) == 0) ++closed;
  }
  EXPECT_EQ(closed, foreign.size());
  EXPECT_FALSE(rank0.Wait(std::chrono::milliseconds(0))) << rank0.Err();
  EXPECT_TRUE(rank0.WaitErr(" is in another mount namespace\n")) << rank0.Err();
  EXPECT_LE(Threads(rank0.Pid()), base_threads + 2);

  // 64 MiB from the relay's own namespace: refused once past 1 MiB, never held whole.
  const long peak_before = PeakKiB(rank0.Pid());
  Bytes huge(64 << 20, 0x41);
  SendRawFrom(rank0.Pid(), name, huge);  // the relay may close before the whole is written
  EXPECT_TRUE(rank0.WaitErr("refused a request on the local socket: larger than 1048576 bytes\n"))
      << rank0.Err();
  const long peak = PeakKiB(rank0.Pid());
  EXPECT_GT(peak_before, 0);
  // The bound and the reads' buffers; the whole request would be 64 MiB.
  EXPECT_LT(peak - peak_before, 16 * 1024) << peak_before << " KiB before, " << peak << " after";

  // Idle connections of its own namespace take the few request tasks until their deadline;
  // the launcher's request waits for a place and goes through.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  // First with the relay a few descriptors short of them: accepting pauses, the relay stays.
  rlimit tight{static_cast<rlim_t>(OpenFiles(rank0.Pid()) + 3), kRelayFiles};
  ASSERT_EQ(::prlimit(rank0.Pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  const pid_t idle = IdleFrom(rank0.Pid(), name, 12, ready, hold);
  ::close(ready[1]);
  ::close(hold[0]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_TRUE(rank0.WaitErr("accepting on the local socket paused: too many open files\n"))
      << rank0.Err();
  EXPECT_FALSE(rank0.Wait(std::chrono::milliseconds(0))) << rank0.Err();
  rlimit normal{kRelayFiles, kRelayFiles};
  ASSERT_EQ(::prlimit(rank0.Pid(), RLIMIT_NOFILE, &normal, nullptr), 0);
  Child rank1(
      {.argv = {"/ow-wrapper/rankrelay", "./app"},
       .env = env({"RANKRELAY_LISTEN_ADDR=127.0.0.6", "RANKRELAY_GOSSIP_KEY=" + announced.GossipKey,
                   "RANKRELAY_JOIN_HOSTPORT=127.0.0.5:" + announced.Port}),
       .hostname = "rank1"});
  int most_threads = 0;
  const bool through = ow::testing::Eventually([&] {
    most_threads = std::max(most_threads, Threads(rank0.Pid()));
    return ReadFile(out + "/r1") == "through\n";
  });
  EXPECT_TRUE(through) << rank0.Err() << rank1.Err() << ReadFile(out + "/mpirun.log");
  std::cerr << "relay: " << base_threads << " threads at the start, " << most_threads
            << " at most; peak resident memory " << peak_before << " KiB before the large request, "
            << peak << " KiB after\n";
  EXPECT_GT(most_threads, base_threads);
  // The request tasks, the launcher's task, what the gossip library starts for the join, and
  // nothing per connection.
  EXPECT_LE(most_threads, base_threads + 8 + 4);
  EXPECT_TRUE(rank0.WaitErr("refused a request on the local socket: no whole request within 10s\n"))
      << rank0.Err();
  ::close(hold[1]);
  int st = 0;
  ASSERT_EQ(::waitpid(idle, &st, 0), idle);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

  EXPECT_EQ(rank1.Finish(), 0) << rank1.Err();
  EXPECT_FALSE(rank0.Wait(std::chrono::milliseconds(0))) << rank0.Err();
  rank0.Signal(SIGTERM);
  EXPECT_EQ(rank0.Finish(), 0) << rank0.Err();
}

// A member that dies before the last host joins: the first rank says what it waits for rather
// than wait in silence, and still launches once the count is reached.
TEST(Group, AMemberThatLeavesEarlyIsLogged) {
  OW_REQUIRE_OR_SKIP(::geteuid() == 0 ? "" : "needs root for namespaces");
  TempDir dir;
  ::mkdir((dir / "bin").c_str(), 0755);
  dir.WriteFile("bin/mpirun", "#!/bin/sh\nexit 0\n", 0755);
  const GroupEnv env(dir, 1, 3);
  Child rank0({.argv = {"/ow-wrapper/rankrelay", "./app"},
               .env = env({"RANKRELAY_LISTEN_ADDR=127.0.0.7"}),
               .hostname = "rank0"});
  std::string line;
  mpi::Rank0 announced;
  ASSERT_NO_FATAL_FAILURE(ReadAnnouncement(rank0, line, announced));
  const std::string name0 = "@rankrelay-" + OwnMountNamespaceOf(rank0.Pid());
  Child early(
      {.argv = {"/ow-wrapper/rankrelay", "./app"},
       .env = env({"RANKRELAY_LISTEN_ADDR=127.0.0.8", "RANKRELAY_GOSSIP_KEY=" + announced.GossipKey,
                   "RANKRELAY_JOIN_HOSTPORT=127.0.0.7:" + announced.Port}),
       .hostname = "early"});
  // Once it is a member, a request for it runs there, and it ends with that command, leaving
  // the group without a word.
  const std::string mark = dir / "joined";
  auto request =
      util::encoding::EncodeRecord(std::vector<std::string>{"127.0.0.8", "echo joined > " + mark});
  ASSERT_TRUE(request);
  ASSERT_TRUE(ow::testing::Eventually(
      [&] {
        SendRawFrom(rank0.Pid(), name0, *request);
        return ow::testing::Eventually([&] { return !ReadFile(mark).empty(); },
                                       std::chrono::seconds(1));
      },
      kLong, std::chrono::milliseconds(0)))
      << rank0.Err() << early.Err();
  EXPECT_EQ(early.Finish(), 0) << early.Err();
  EXPECT_TRUE(
      rank0.WaitErr("member early (127.0.0.8) left before the group was complete: 2 joins "
                    "counted, 1 of 3 members live, waiting for 2 more\n"))
      << rank0.Err();
  EXPECT_FALSE(rank0.Wait(std::chrono::milliseconds(0)));
  // One more member brings the count to the hosts, not the group: that is said too.
  Child late(
      {.argv = {"/ow-wrapper/rankrelay", "./app"},
       .env = env({"RANKRELAY_LISTEN_ADDR=127.0.0.9", "RANKRELAY_GOSSIP_KEY=" + announced.GossipKey,
                   "RANKRELAY_JOIN_HOSTPORT=127.0.0.7:" + announced.Port}),
       .hostname = "late"});
  EXPECT_TRUE(rank0.WaitErr("3 joins counted, 2 of 3 members live, waiting for 1 more\n"))
      << rank0.Err();
  EXPECT_FALSE(rank0.Wait(std::chrono::milliseconds(0)));
  late.Signal(SIGTERM);
  EXPECT_EQ(late.Finish(), 0) << late.Err();
  rank0.Signal(SIGTERM);
  EXPECT_EQ(rank0.Finish(), 0) << rank0.Err();
}

// A first rank at `addr` of a group of `hosts` hosts, whose launcher records its arguments in
// out/mpirun.args and then waits for out/stop; and what its peers need to join it.
class RecordingGroup {
 public:
  RecordingGroup(int slots, int hosts, std::string addr)
      : env_(dir_, slots, hosts), addr_(std::move(addr)), leftovers_(dir_, {"out/mpirun.pid"}) {}

  void Start() {
    ::mkdir(Out().c_str(), 0755);
    ::mkdir((dir_ / "bin").c_str(), 0755);
    dir_.WriteFile("bin/mpirun",
                   // Outputs of its own: the relay's would stay open after the relay ends.
                   "#!/bin/sh\nexec > " + Out() + "/mpirun.log 2>&1\necho $$ > " + Out() +
                       "/mpirun.pid\nprintf '%s\\n' \"$@\" > " + Out() + "/args.tmp && mv " +
                       Out() + "/args.tmp " + Out() + "/mpirun.args\ni=0; while [ ! -e " + Out() +
                       "/stop ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n",
                   0755);
    rank0_.emplace(Spawn{.argv = {"/ow-wrapper/rankrelay", "./app"},
                         .env = env_({"RANKRELAY_LISTEN_ADDR=" + addr_}),
                         .hostname = "rank0"});
    std::string line;
    ASSERT_NO_FATAL_FAILURE(ReadAnnouncement(*rank0_, line, announced_));
  }
  Spawn Peer(const std::string& addr) const {
    return {.argv = {"/ow-wrapper/rankrelay", "./app"},
            .env = env_({"RANKRELAY_LISTEN_ADDR=" + addr,
                         "RANKRELAY_GOSSIP_KEY=" + announced_.GossipKey,
                         "RANKRELAY_JOIN_HOSTPORT=" + addr_ + ":" + announced_.Port}),
            .hostname = "peer-" + addr};
  }
  // The launcher's arguments once it has started, one a line; empty if it did not.
  std::string LauncherArgs() const {
    return WaitFile(Out() + "/mpirun.args") ? ReadFile(Out() + "/mpirun.args") : "";
  }
  Child& Rank0() { return *rank0_; }
  int GossipPort() const { return std::stoi(announced_.Port); }
  const std::string& Addr() const { return addr_; }

 private:
  std::string Out() const { return dir_ / "out"; }

  TempDir dir_;
  GroupEnv env_;
  std::string addr_;
  std::optional<Child> rank0_;
  mpi::Rank0 announced_;
  Leftovers leftovers_;  // last: the launcher is ended before the relay is waited for
};

// More relays than hosts join at once: the launcher gets the first rank and then the first
// to join, no more.
TEST(Group, HostListHasExactlyTheHostsWhenMoreJoinAtOnce) {
  OW_REQUIRE_OR_SKIP(::geteuid() == 0 ? "" : "needs root for namespaces");
  RecordingGroup group(2, 2, "127.0.0.10");
  ASSERT_NO_FATAL_FAILURE(group.Start());
  std::vector<std::unique_ptr<Child>> peers;
  for (const char* addr : {"127.0.0.11", "127.0.0.12"}) {
    peers.push_back(std::make_unique<Child>(group.Peer(addr)));
  }
  const std::string args = group.LauncherArgs();
  ASSERT_TRUE(args.starts_with("-H\n")) << args << group.Rank0().Err();
  const std::string hosts = args.substr(3, args.find('\n', 3) - 3);
  EXPECT_TRUE(hosts == "127.0.0.10:2,127.0.0.11:2" || hosts == "127.0.0.10:2,127.0.0.12:2")
      << hosts;
  EXPECT_NE(args.find("\n-np\n4\n"), std::string::npos) << args;
  for (auto& p : peers) p->Signal(SIGTERM);
  for (auto& p : peers) EXPECT_EQ(p->Finish(), 0) << p->Err();
  group.Rank0().Signal(SIGTERM);
  group.Rank0().Finish();
}

// A first rank under a task limit of its threads + 40, with 100 idle connections on its gossip
// port, lives on, and then takes the join of its peer and starts the launcher.
TEST(Group, FirstRankUnderATaskLimitOutlastsIdleGossipConnections) {
  OW_REQUIRE_OR_SKIP(::geteuid() == 0 ? "" : "needs root for namespaces");
  // Before the group: the relay and what it started are gone by the time the cgroup is removed.
  std::optional<::ow::testing::ThreadLimit> limit;
  RecordingGroup group(1, 2, "127.0.0.13");
  ASSERT_NO_FATAL_FAILURE(group.Start());
  limit.emplace(40, group.Rank0().Pid());
  if (!limit->Ok()) GTEST_SKIP() << "needs a pids cgroup controller";
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 100; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(group.GossipPort()));
    ::inet_pton(AF_INET, group.Addr().c_str(), &to.sin_addr);
    ASSERT_EQ(::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    idle.push_back(std::move(fd));
  }
  // Each waits for its turn and is closed at the stream timeout.
  EXPECT_TRUE(ow::testing::Eventually(
      [&] {
        for (const UniqueFd& fd : idle) {
          char byte;
          pollfd p{fd.Get(), POLLIN, 0};
          if (::poll(&p, 1, 0) != 1 || ::recv(fd.Get(), &byte, 1, MSG_DONTWAIT) != 0) return false;
        }
        return true;
      },
      kLong))
      << group.Rank0().Err();
  EXPECT_FALSE(group.Rank0().Wait(std::chrono::milliseconds(0))) << group.Rank0().Err();
  Child peer(group.Peer("127.0.0.14"));
  EXPECT_TRUE(group.LauncherArgs().starts_with("-H\n")) << group.Rank0().Err();
  peer.Signal(SIGTERM);
  EXPECT_EQ(peer.Finish(), 0) << peer.Err();
  group.Rank0().Signal(SIGTERM);
  group.Rank0().Finish();
}

// `count` connections to `addr`:`port` that send nothing, each one the relay closes made again
// at once (20,000 times at most), until the holder goes.
class IdleConnections {
 public:
  IdleConnections(const std::string& addr, int port, int count) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
    auto dial = [to] {
      UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
        return UniqueFd();
      }
      return fd;
    };
    for (int i = 0; i < count; ++i) conns_.push_back(dial());
    held_ = count;
    renewer_ = std::jthread([this, dial](std::stop_token stop) {
      while (!stop.stop_requested() && renewed_.load() < 20'000) {
        std::vector<pollfd> polls;
        for (const UniqueFd& fd : conns_) polls.push_back({fd.Get(), POLLIN, 0});
        ::poll(polls.data(), polls.size(), 20);
        for (std::size_t i = 0; i < conns_.size(); ++i) {
          if (conns_[i] && polls[i].revents == 0) continue;
          conns_[i] = dial();
          renewed_.fetch_add(1);
        }
      }
    });
  }
  // Connections made again after the relay closed them.
  int Renewed() const { return renewed_.load(); }
  int Held() const { return held_; }

 private:
  std::vector<UniqueFd> conns_;
  int held_ = 0;
  std::atomic<int> renewed_{0};
  std::jthread renewer_;  // last: stopped and joined before the connections close
};

// The TCP port listened on at `addr` (IPv4; one relay each), from the kernel's table of the
// network namespace of `pid`.
int ListeningPort(const std::string& addr, pid_t pid = ::getpid()) {
  in_addr a{};
  ::inet_pton(AF_INET, addr.c_str(), &a);
  char want[16];
  std::snprintf(want, sizeof(want), "%08X", a.s_addr);
  std::istringstream table(ReadFile("/proc/" + std::to_string(pid) + "/net/tcp"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.starts_with(std::string(want) + ":")) {
      return std::stoi(local.substr(9), nullptr, 16);
    }
  }
  return 0;
}

// 100 connections that say nothing, held and renewed on the first rank's gossip port from
// before its peer starts: the peer joins and the launcher starts.
TEST(Group, FirstRankHoldingIdleGossipConnectionsStillLaunches) {
  OW_REQUIRE_OR_SKIP(::geteuid() == 0 ? "" : "needs root for namespaces");
  RecordingGroup group(1, 2, "127.0.0.17");
  ASSERT_NO_FATAL_FAILURE(group.Start());
  std::optional<IdleConnections> idle;
  idle.emplace(group.Addr(), group.GossipPort(), 100);
  // Past the relay's first-byte deadline: each has been closed and made again.
  ASSERT_TRUE(ow::testing::Eventually([&] { return idle->Renewed() >= 100; }))
      << group.Rank0().Err();
  Child peer(group.Peer("127.0.0.18"));
  const std::string args = group.LauncherArgs();
  std::cerr << "idle connections: " << idle->Held() << " held, " << idle->Renewed()
            << " made again\n";
  EXPECT_TRUE(args.starts_with("-H\n")) << group.Rank0().Err() << peer.Err();
  EXPECT_NE(args.find("127.0.0.18:1"), std::string::npos) << args;
  idle.reset();
  peer.Signal(SIGTERM);
  EXPECT_EQ(peer.Finish(), 0) << peer.Err();
  group.Rank0().Signal(SIGTERM);
  group.Rank0().Finish();
}

// A stand-in launcher in `dir`/bin, beside the relay as its rsh-wrapper: it waits for out/go,
// asks the relay at `addr` for one command (which writes "ran" to out/r1), then waits for
// out/stop.
void WriteForwardingLauncher(const TempDir& dir, const std::string& addr) {
  const std::string out = dir / "out";
  ::mkdir(out.c_str(), 0755);
  ::mkdir((dir / "bin").c_str(), 0755);
  ::symlink(kRelayBinary, (dir / "bin/rsh-wrapper").c_str());
  std::string script = "#!/bin/sh\nexec > " + out + "/mpirun.log 2>&1\n";
  script += "echo $$ > " + out + "/mpirun.pid\n";
  script +=
      "i=0; while [ ! -e " + out + "/go ] && [ $i -lt 1200 ]; do sleep 0.01; i=$((i+1)); done\n";
  script += "rsh-wrapper " + addr + " echo ran '>' " + out + "/r1 || exit 9\n";
  script +=
      "i=0; while [ ! -e " + out + "/stop ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n";
  dir.WriteFile("bin/mpirun", script, 0755);
}

// 100 connections that say nothing, held and renewed on the second relay's gossip port: the
// command the first rank's launcher forwards to it runs there within a second.
TEST(Group, ForwardReachesARelayHoldingIdleGossipConnections) {
  OW_REQUIRE_OR_SKIP(::geteuid() == 0 ? "" : "needs root for namespaces");
  TempDir dir;
  const std::string out = dir / "out";
  const Leftovers leftovers(dir, {"out/mpirun.pid"});
  WriteForwardingLauncher(dir, "127.0.0.20");
  const GroupEnv env(dir, 1, 2);
  Child rank0({.argv = {"/ow-wrapper/rankrelay", "./app"},
               .env = env({"RANKRELAY_LISTEN_ADDR=127.0.0.19"}),
               .hostname = "rank0"});
  std::string line;
  mpi::Rank0 announced;
  ASSERT_NO_FATAL_FAILURE(ReadAnnouncement(rank0, line, announced));
  Child rank1({.argv = {"/ow-wrapper/rankrelay", "./app"},
               .env = env({"RANKRELAY_LISTEN_ADDR=127.0.0.20",
                           "RANKRELAY_GOSSIP_KEY=" + announced.GossipKey,
                           "RANKRELAY_JOIN_HOSTPORT=127.0.0.19:" + announced.Port}),
               .hostname = "rank1"});
  ASSERT_TRUE(WaitFile(out + "/mpirun.pid")) << rank0.Err() << rank1.Err();
  int port = 0;
  ASSERT_TRUE(ow::testing::Eventually([&] { return (port = ListeningPort("127.0.0.20")) > 0; }));
  std::optional<IdleConnections> idle;
  idle.emplace("127.0.0.20", port, 100);
  ASSERT_TRUE(ow::testing::Eventually([&] { return idle->Renewed() >= 100; })) << rank1.Err();
  const auto asked = std::chrono::steady_clock::now();
  dir.WriteFile("out/go", "");
  EXPECT_TRUE(WaitFile(out + "/r1", "ran\n"))
      << rank0.Err() << rank1.Err() << ReadFile(out + "/mpirun.log");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - asked);
  std::cerr << "forwarded command ran " << took.count() << " ms after it was asked for, "
            << idle->Renewed() << " idle connections made again\n";
  EXPECT_LT(took, std::chrono::seconds(1)) << rank0.Err() << rank1.Err();
  idle.reset();
  EXPECT_EQ(rank1.Finish(), 0) << rank1.Err();
  EXPECT_FALSE(rank0.Wait(std::chrono::milliseconds(0))) << rank0.Err();
  rank0.Signal(SIGTERM);
  EXPECT_EQ(rank0.Finish(), 0) << rank0.Err();
}

// A network namespace of the test's own with its loopback up, removed at the end.
class OwnNetwork {
 public:
  OwnNetwork() : name_("ow-relay-" + std::to_string(::getpid())) {
    ok_ = RunProgram({"/usr/sbin/ip", "netns", "add", name_}).status == 0 &&
          RunProgram({"/usr/sbin/ip", "-n", name_, "link", "set", "lo", "up"}).status == 0;
  }
  ~OwnNetwork() { RunProgram({"/usr/sbin/ip", "netns", "del", name_}); }
  bool Ok() const { return ok_; }
  std::string Path() const { return "/run/netns/" + name_; }
  // iptables in the namespace; its error output, empty when it succeeded.
  std::string Iptables(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/sbin/ip", "netns", "exec", name_, "/usr/sbin/iptables"});
    auto r = RunProgram(args);
    return r.status == 0 ? "" : r.err + r.out + " (status " + std::to_string(r.status) + ")";
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// A member whose stream port refuses connections for a while, though it answers its probes:
// the first rank sends the forwarded command again until it goes through, and lives on.
TEST(Group, AForwardToALiveMemberIsSentAgainUntilItGoesThrough) {
  OW_REQUIRE_OR_SKIP(::geteuid() == 0 ? "" : "needs root for namespaces");
  OwnNetwork net;
  ASSERT_TRUE(net.Ok());
  TempDir dir;
  const std::string out = dir / "out";
  const Leftovers leftovers(dir, {"out/mpirun.pid"});
  WriteForwardingLauncher(dir, "127.0.0.3");
  const GroupEnv env(dir, 1, 2);
  Child rank0({.argv = {"/ow-wrapper/rankrelay", "./app"},
               .env = env({"RANKRELAY_LISTEN_ADDR=127.0.0.2"}),
               .hostname = "rank0",
               .netns = net.Path()});
  std::string line;
  mpi::Rank0 announced;
  ASSERT_NO_FATAL_FAILURE(ReadAnnouncement(rank0, line, announced));
  Child rank1(
      {.argv = {"/ow-wrapper/rankrelay", "./app"},
       .env = env({"RANKRELAY_LISTEN_ADDR=127.0.0.3", "RANKRELAY_GOSSIP_KEY=" + announced.GossipKey,
                   "RANKRELAY_JOIN_HOSTPORT=127.0.0.2:" + announced.Port}),
       .hostname = "rank1",
       .netns = net.Path()});
  ASSERT_TRUE(WaitFile(out + "/mpirun.pid")) << rank0.Err() << rank1.Err();
  int port = 0;
  ASSERT_TRUE(ow::testing::Eventually(
      [&] { return (port = ListeningPort("127.0.0.3", rank1.Pid())) > 0; }));
  const std::vector<std::string> refuse = {"INPUT",
                                           "-p",
                                           "tcp",
                                           "-d",
                                           "127.0.0.3",
                                           "--dport",
                                           std::to_string(port),
                                           "--syn",
                                           "-j",
                                           "REJECT",
                                           "--reject-with",
                                           "tcp-reset"};
  auto with = [&](const char* op) {
    std::vector<std::string> args = refuse;
    args.insert(args.begin(), op);
    return args;
  };
  ASSERT_EQ(net.Iptables(with("-I")), "");
  dir.WriteFile("out/go", "");
  EXPECT_TRUE(rank0.WaitErr("forward to rank1 (127.0.0.3) failed, retrying while it is a member: "))
      << rank0.Err();
  EXPECT_FALSE(rank0.Wait(std::chrono::milliseconds(300))) << rank0.Err();
  EXPECT_EQ(ReadFile(out + "/r1"), "");
  ASSERT_EQ(net.Iptables(with("-D")), "");
  EXPECT_TRUE(WaitFile(out + "/r1", "ran\n")) << rank0.Err() << rank1.Err();
  EXPECT_TRUE(rank0.WaitErr(") delivered at attempt ")) << rank0.Err();
  EXPECT_EQ(rank1.Finish(), 0) << rank1.Err();
  EXPECT_FALSE(rank0.Wait(std::chrono::milliseconds(0))) << rank0.Err();
  rank0.Signal(SIGTERM);
  EXPECT_EQ(rank0.Finish(), 0) << rank0.Err();
}

// Resident memory of `pid` in bytes: now ("VmRSS") or at its peak since ResetPeak ("VmHWM").
std::size_t StatusBytes(pid_t pid, const std::string& field) {
  const std::string kib = ow::testing::ProcStatusField(pid, field);
  return kib.empty() ? 0 : std::stoull(kib) << 10;
}
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Streams sealed with no key of the group, each announcing just under 20 MiB and sending it all,
// 32 at once to a first rank: what the relay freed goes back, so that it stays within its
// baseline + 64 MiB, at the peak and for the rest of the job.
TEST(Group, LargeUnverifiedStreamsLeaveTheFirstRankSmall) {
  OW_REQUIRE_OR_SKIP(::geteuid() == 0 ? "" : "needs root for namespaces");
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the relay's allocator is the address sanitizer's, which keeps what is freed";
#endif
  RecordingGroup group(1, 2, "127.0.0.15");
  ASSERT_NO_FATAL_FAILURE(group.Start());
  const pid_t pid = group.Rank0().Pid();
  constexpr std::uint32_t kLength = (20u << 20) - 1;
  std::vector<std::uint8_t> stream{0x0a /* encrypted */, kLength >> 24, (kLength >> 16) & 0xff,
                                   (kLength >> 8) & 0xff, kLength & 0xff};
  stream.resize(5 + kLength, 0x5a);
  const std::size_t base = StatusBytes(pid, "VmRSS");
  ASSERT_GT(base, 0u);
  ResetPeak(pid);
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < 32; ++i) {
      senders.emplace_back([&] {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(group.GossipPort()));
        ::inet_pton(AF_INET, group.Addr().c_str(), &to.sin_addr);
        if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return;
        for (std::size_t off = 0; off < stream.size();) {
          const ssize_t n =
              ::send(fd.Get(), stream.data() + off, stream.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
        // Until the relay has read what it takes and closed.
        char byte;
        (void)::recv(fd.Get(), &byte, 1, 0);
      });
    }
  }
  const std::size_t peak = StatusBytes(pid, "VmHWM");
  const std::size_t after = StatusBytes(pid, "VmRSS");
  std::cerr << "32 streams of 20 MiB: resident " << (base >> 10) << " KiB before, peak "
            << (peak >> 10) << " KiB, " << (after >> 10) << " KiB after\n";
  EXPECT_LT(peak, base + (std::size_t{64} << 20)) << group.Rank0().Err();
  EXPECT_LT(after, base + (std::size_t{64} << 20)) << group.Rank0().Err();
  EXPECT_FALSE(group.Rank0().Wait(std::chrono::milliseconds(0))) << group.Rank0().Err();
  // And it still takes its peer's join.
  Child peer(group.Peer("127.0.0.16"));
  EXPECT_TRUE(group.LauncherArgs().starts_with("-H\n")) << group.Rank0().Err();
  peer.Signal(SIGTERM);
  EXPECT_EQ(peer.Finish(), 0) << peer.Err();
  group.Rank0().Signal(SIGTERM);
  group.Rank0().Finish();
}

// A joiner that ends right after its join is still listed by the group until its probes fail;
// the join that reaches the count in that time does not count it, and the launcher starts
// with the hosts whose relays are there.
TEST(Group, AJoinerThatEndedIsNotCounted) {
  OW_REQUIRE_OR_SKIP(::geteuid() == 0 ? "" : "needs root for namespaces");
  RecordingGroup group(1, 3, "127.0.0.21");
  ASSERT_NO_FATAL_FAILURE(group.Start());
  const std::string name0 = "@rankrelay-" + OwnMountNamespaceOf(group.Rank0().Pid());
  TempDir marks;
  const std::string mark = marks / "ended";
  Child ended(group.Peer("127.0.0.22"));
  // It ends with the first command forwarded to it, once it is a member.
  auto request =
      util::encoding::EncodeRecord(std::vector<std::string>{"127.0.0.22", "echo x > " + mark});
  ASSERT_TRUE(request);
  ASSERT_TRUE(ow::testing::Eventually(
      [&] {
        SendRawFrom(group.Rank0().Pid(), name0, *request);
        return ow::testing::Eventually([&] { return !ReadFile(mark).empty(); },
                                       std::chrono::seconds(1));
      },
      kLong, std::chrono::milliseconds(0)))
      << group.Rank0().Err() << ended.Err();
  EXPECT_EQ(ended.Finish(), 0) << ended.Err();
  Child second(group.Peer("127.0.0.23"));
  EXPECT_TRUE(group.Rank0().WaitErr(
      "member peer-127.0.0.22 (127.0.0.22) does not answer on its gossip port: not counted\n"))
      << group.Rank0().Err();
  EXPECT_TRUE(group.Rank0().WaitErr("3 joins counted, 2 of 3 members live, waiting for 1 more\n"))
      << group.Rank0().Err();
  Child third(group.Peer("127.0.0.24"));
  const std::string args = group.LauncherArgs();
  ASSERT_TRUE(args.starts_with("-H\n")) << args << group.Rank0().Err();
  const std::string hosts = args.substr(3, args.find('\n', 3) - 3);
  EXPECT_TRUE(hosts == "127.0.0.21:1,127.0.0.23:1,127.0.0.24:1" ||
              hosts == "127.0.0.21:1,127.0.0.24:1,127.0.0.23:1")
      << hosts;
  for (Child* c : {&second, &third}) {
    c->Signal(SIGTERM);
    EXPECT_EQ(c->Finish(), 0) << c->Err();
  }
  group.Rank0().Signal(SIGTERM);
  group.Rank0().Finish();
}

TEST(Group, JoinThatNobodyAnswersEndsTheRelay) {
  // A port of 127.0.0.1 that nobody listens on: bound, never listened to, closed.
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = ow::testing::LoopbackAddress(0);
  ASSERT_EQ(::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  socklen_t len = sizeof(a);
  ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  const std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Child relay({.argv = {"rankrelay"},
               .env = {"RANKRELAY_SLOTS=1", "RANKRELAY_LISTEN_ADDR=127.0.0.1",
                       "RANKRELAY_GOSSIP_KEY=0123456789abcdef0123456789abcdef",
                       "RANKRELAY_JOIN_HOSTPORT=" + target},
               .own_mounts = true});
  EXPECT_EQ(relay.Finish(), 1);
  EXPECT_EQ(relay.Out(), "_ORBWEAVE_MPI_ \n");
  EXPECT_TRUE(
      LogMessage(relay.Err()).starts_with("server failure: while joining peer " + target + ": "))
      << relay.Err();
  // The cause lists its errors on lines of their own; the fatal message is one line all the same.
  const std::string err = relay.Err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
}  // namespace ow::rankrelay::testing
