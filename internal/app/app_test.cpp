// The start-up and stop in this process, in private mount and network namespaces: each step
// failing in turn leaves nothing behind that a stopped run does not leave.
#include "internal/app/app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "internal/pkg/discovery/discovery.h"
#include "lib/base/event_loop.h"
#include "lib/ocirt/child.h"
#include "pkg/config/config.h"
#include "tests/support/programs.h"
#include "tests/support/testing.h"

namespace ow::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kName = "orbweave-vuzuvivoz";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Comm(const fs::path& dir) {
  std::string s = ReadAll(dir / "comm");
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// What a run can leave behind in this process and its namespaces.
struct Leftovers {
  int threads = 0;  // threads of our own: gRPC names its threads, ours carry the program's name
  int pipes = 0;
  std::vector<std::string> sockets;  // every TCP socket of the namespace but those in TIME_WAIT
  std::set<std::string> files;       // below the bound /var/lib and /root

  static Leftovers Now(const std::string& varlib, const std::string& home) {
    Leftovers l;
    const std::string own = Comm("/proc/self");
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      if (Comm(task.path()) == own) ++l.threads;
    }
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(fd.path(), ec).string().starts_with("pipe:")) ++l.pipes;
    }
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::istringstream lines(ReadAll(table));
      std::string line;
      std::getline(lines, line);  // header
      while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state != "06") l.sockets.push_back(line);
      }
    }
    for (const auto& root : {varlib, home}) {
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        l.files.insert(e.path().string().substr(root.size()));
      }
    }
    return l;
  }
};

class Startup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/ow-app-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = new std::string(tmpl);
    for (const char* d : {"varlib", "root", "work"}) fs::create_directories(*root_ + "/" + d);
    // Still one thread: the namespaces can be unshared.
    ASSERT_EQ(unshare(CLONE_NEWNS | CLONE_NEWNET), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(mount((*root_ + "/varlib").c_str(), "/var/lib", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount((*root_ + "/root").c_str(), "/root", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(chdir((*root_ + "/work").c_str()), 0);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags |= IFF_UP;
    ASSERT_EQ(ioctl(s, SIOCSIFFLAGS, &ifr), 0);
    close(s);
    // The agent logs on standard error; the test reads it from a file.
    int log =
        open((*root_ + "/agent.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(log, 0);
    saved_stderr_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
    dup2(log, 2);
    close(log);
    // The child reaper of the compute service serves the whole process for its lifetime: it
    // is there before the first run, so no run counts it as its own.
    ASSERT_TRUE(lib::ocirt::StartReaper());
    // So does the event loop that the stream calls share.
    ASSERT_NE(EventLoop::Shared(), nullptr);
  }
  static void TearDownTestSuite() {
    dup2(saved_stderr_, 2);
    close(saved_stderr_);
    [[maybe_unused]] int rc = chdir("/");
    umount("/var/lib");
    umount("/root");
    fs::remove_all(*root_);
    delete root_;
  }

  static std::string VarLib() { return *root_ + "/varlib"; }
  static std::string Home() { return *root_ + "/root"; }
  static std::string Log() { return ReadAll(*root_ + "/agent.log"); }

  static void Clear() {
    for (const auto& dir : {VarLib(), Home()}) {
      for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    }
  }
  // The configuration file of a run; no store or discovery.
  static void Prepare(const std::string& yaml) {
    std::ofstream(*root_ + "/work/" + kName + ".yaml") << yaml;
    config::Global().Reset();
  }

  static Result<void> Run(RunOptions options = {}) {
    return RunVuzuvivoz(kName, &ServiceFactoryVuzuvivoz, std::move(options));
  }

  // A run stopped by SIGTERM once it serves and routes signals.
  static Result<void> RunUntilStopped() {
    auto run = std::async(std::launch::async, [] { return Run(); });
    ::ow::testing::Eventually(
        [&] {
          if (run.wait_for(0s) != std::future_status::timeout) return true;
          struct sigaction current {};
          sigaction(SIGTERM, nullptr, &current);
          if (current.sa_handler == SIG_DFL || !Dial(7332)) return false;
          kill(getpid(), SIGTERM);
          return true;
        },
        60s);
    if (run.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the stop did not end";
      std::abort();
    }
    return run.get();
  }

  static bool Dial(int port) {
    const int fd = ow::testing::DialLoopback(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }

  // Polls until the run's threads and connections are gone, then compares with `before`.
  static void ExpectNothingLeft(const Leftovers& before, const std::set<std::string>& kept,
                                const std::string& what) {
    Leftovers now;
    ::ow::testing::Eventually(
        [&] {
          now = Leftovers::Now(VarLib(), Home());
          return now.threads == before.threads && now.sockets.empty();
        },
        20s);
    EXPECT_EQ(now.threads, before.threads) << what;
    EXPECT_EQ(now.pipes, before.pipes) << what;
    EXPECT_TRUE(now.sockets.empty()) << what << ": " << now.sockets.front();
    std::vector<std::string> extra;
    std::set_difference(now.files.begin(), now.files.end(), kept.begin(), kept.end(),
                        std::back_inserter(extra));
    EXPECT_TRUE(extra.empty()) << what << ": " << extra.front();
    // The next run installs its own discovery from its own configuration.
    EXPECT_EQ(discovery::Installed(), nullptr) << what;
  }

  static int Count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }

  static std::string* root_;
  static int saved_stderr_;
};
std::string* Startup::root_ = nullptr;
int Startup::saved_stderr_ = -1;

TEST_F(Startup, EachStepFailingUndoesWhatTheEarlierOnesMade) {
  // The steps in their order; whether the handlers are built and stopped when the step fails.
  struct Row {
    const char* step;
    bool handlers_stopped;
    bool standalone_only = false;
  };
  const std::vector<Row> rows{
      {"state root", false},
      {"configuration", false},
      {"logger", false},
      {"audit recorder", false},
      {"tracer", false},
      {"flags", false},
      {"mount namespace", false},
      {"root home", false},
      {"configuration directory", false},
      {"node mode", false},
      {"service discovery", false},
      {"node-service options", false},
      {"service handlers", false},
      {"grpc server", true},
      {"handler registration", true},
      {"server metrics", true},
      {"handler start", true},
      {"wake-up", true},
      {"grpc listener", true},
      {"handler ready", true},
      {"http listener", true},
      {"http serving", true},
      {"ssh server", true, true},
      {"signals", true},
  };
  std::vector<std::string> names;
  for (const Row& row : rows) names.push_back(row.step);
  ASSERT_EQ(names, StartupSteps());

  struct Mode {
    const char* name;
    std::string yaml;
    bool standalone;
  };
  const std::string tls_dir = *root_ + "/tls";
  fs::create_directories(tls_dir);
  const auto tls = testing::MakeTLSMaterial(tls_dir);
  ASSERT_FALSE(tls.ca.empty());
  const std::vector<Mode> modes{
      {"cluster",
       "grpc:\n  host: 127.0.0.1\n  port: 7331\nhttp:\n  host: 127.0.0.1\n  port: 7332\n"
       "authentication:\n  tls:\n    enabled: true\n    cacert: " +
           tls.ca_path + "\n    certificate: " + tls.cert_path + "\n    key: " + tls.key_path +
           "\n"
           "services:\n  health:\n    enabled: true\n  metric:\n    enabled: true\n"
           "  compute:\n    enabled: true\n  image:\n    enabled: true\n",
       false},
      {"standalone", "standalone: true\n", true},
  };
  for (const Mode& mode : modes) {
    // A run stopped by a signal shows which files stay and how many handlers stop. What stays
    // is kept for the runs that fail (standalone certificates are made once).
    Clear();
    Prepare(mode.yaml);
    Leftovers before = Leftovers::Now(VarLib(), Home());
    size_t log_start = Log().size();
    auto stopped = RunUntilStopped();
    ASSERT_TRUE(stopped) << mode.name << ": " << stopped.error().Text();
    const std::set<std::string> kept = Leftovers::Now(VarLib(), Home()).files;
    ExpectNothingLeft(before, kept, std::string(mode.name) + ", stopped");
    const int handlers = Count(Log().substr(log_start), "\"msg\":\"service stopped\"");
    EXPECT_GT(handlers, 0) << mode.name;

    for (const Row& row : rows) {
      if (row.standalone_only && !mode.standalone) continue;
      const std::string what = std::string(mode.name) + ", " + row.step;
      Prepare(mode.yaml);
      before = Leftovers::Now(VarLib(), Home());
      log_start = Log().size();
      auto r = Run({.fail_step = row.step});
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error().Text(), std::string(row.step) + ": injected failure");
      ExpectNothingLeft(before, kept, what);
      EXPECT_EQ(Count(Log().substr(log_start), "\"msg\":\"service stopped\""),
                row.handlers_stopped ? handlers : 0)
          << what;
    }
  }
}

}  // namespace
}  // namespace ow::app
