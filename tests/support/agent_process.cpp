/*
 * Forks the agent with its standard streams redirected into log files under a temporary root, and
 * polls it through its process status, its logs and its port. The constructor prepares
 * directories, arguments and environment, then the child sets up its mounts and calls execve.
 * Running reaps the child and stores its exit status, which Wait, Stop, WaitForPort and the
 * destructor all rely on. A forced kill or a failed stop sets a flag that makes the destructor
 * clear containers and loop devices.
 */
#include "tests/support/agent_process.h"
#include "tests/support/programs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

#ifndef OW_AGENT_BINARY
#error "OW_AGENT_BINARY must name the built agent"
#endif

namespace ow::testing {

std::string AgentProcess::BinaryPath() { return OW_AGENT_BINARY; }

AgentProcess::AgentProcess(AgentOptions options) : made_under_(std::move(options.made_under)) {
  // The temporary root joins the caller's directories, so the cleanup also covers the agent's own
  // /var/lib.
  made_under_.push_back(root_.Path());
  std::filesystem::create_directories(VarLib());
  std::filesystem::create_directories(Home());
  std::filesystem::create_directories(WorkDir());
  if (!options.config_yaml.empty()) {
    root_.WriteFile("work/orbweave-vuzuvivoz.yaml", options.config_yaml);
  }
  // Everything the child needs is made here: after fork it only makes system calls.
  const std::string out_path = root_ / "stdout.log";
  const std::string err_path = root_ / "stderr.log";
  const std::string var_lib = VarLib(), home = Home(), work = WorkDir();
  std::vector<std::string> args{options.binary.empty() ? BinaryPath() : options.binary};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::map<std::string, std::string> vars;
  // The inherited environment goes in first, so HOME and then the caller's entries override it; a
  // caller's own HOME wins over /root.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq != std::string_view::npos) vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  vars["HOME"] = "/root";
  for (const auto& [k, v] : options.env) vars[k] = v;
  std::vector<std::string> env;
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  // These arrays point into the strings of args and env, which must not change or go away before
  // execve.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A failed open also gives -1; the child reports it as a setns failure, so the constructor
  // itself stays silent.
  const int mount_ns = options.mount_namespace.empty()
                           ? -1
                           : open(options.mount_namespace.c_str(), O_RDONLY | O_CLOEXEC);

  std::vector<std::pair<std::string, std::string>> binds(options.binds.begin(),
                                                         options.binds.end());
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // The child: a private mount namespace with our directories bound in.
    auto fail = [](const char* step) {
      // Saved first, because the writes below may change errno.
      const int err = errno;
      const char prefix[] = "test set-up failed: ";
      [[maybe_unused]] ssize_t w = write(2, prefix, sizeof(prefix) - 1);
      w = write(2, step, strlen(step));
      // The error number, in decimal.
      char digits[16];
      // The digits fill the buffer from its end: for error 13, n goes from 16 to 12 and the four
      // bytes " 13\n" are written.
      int n = sizeof digits, e = err;
      digits[--n] = '\n';
      do {
        digits[--n] = static_cast<char>('0' + e % 10);
        e /= 10;
      } while (e > 0 && n > 1);
      digits[--n] = ' ';
      w = write(2, digits + n, sizeof digits - n);
      _exit(120);
    };
    // Kept across the agent's execs (its re-execution in a mount namespace of its own).
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail("parent-death signal");
    // If the parent died between fork and prctl, its death signal would never come, so the child
    // checks that it was not handed to another parent.
    if (getppid() != parent) _exit(121);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Standard error is redirected first, so later set-up failures land in stderr.log. The copies
    // dup2 makes do not carry close-on-exec, so they survive execve while the original descriptors
    // close.
    if (out < 0 || err < 0 || devnull < 0 || dup2(err, 2) < 0 || dup2(out, 1) < 0 ||
        dup2(devnull, 0) < 0) {
      fail("standard streams");
    }
    if (!options.mount_namespace.empty()) {
      if (mount_ns < 0 || setns(mount_ns, CLONE_NEWNS) != 0) fail("setns");
    } else {
      if (unshare(CLONE_NEWNS) != 0) fail("unshare");
      // Made private recursively before any bind; with shared propagation the binds below would
      // show up in the host's namespace too.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount /");
      if (mount(var_lib.c_str(), "/var/lib", nullptr, MS_BIND, nullptr) != 0) fail("/var/lib");
      if (mount(home.c_str(), "/root", nullptr, MS_BIND, nullptr) != 0) fail("/root");
    }
    // These come after /var/lib and /root are in place, so a target below either one lands in the
    // temporary directory rather than being hidden by it.
    for (const auto& [target, source] : binds) {
      if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind");
    }
    if (chdir(work.c_str()) != 0) fail("chdir");
    execve(argv[0], argv.data(), envp.data());
    fail("execve");
  }
  if (mount_ns >= 0) close(mount_ns);
}

// root_ is destroyed only after this body, so the directories still exist while the leftovers are
// removed.
AgentProcess::~AgentProcess() {
  if (Running()) {
    unclean_ = true;
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  // A test that failed may have left containers behind an agent that stopped cleanly (a
  // deletion it only logged): they go all the same.
  if (unclean_ || ::testing::Test::HasFailure()) RemoveLeftovers();
}

void AgentProcess::RemoveLeftovers() {
  namespace fs = std::filesystem;
  auto under = [&](const std::string& path) {
    for (const auto& d : made_under_) {
      // The added slash keeps siblings apart: /tmp/a matches /tmp/a/img but not /tmp/ab/img.
      if (!d.empty() && path.starts_with(d + "/")) return true;
    }
    return false;
  };
  // crun's state directories ("container" below a compute directory): its delete kills a
  // container's processes and removes its cgroups.
  for (const auto& d : made_under_) {
    std::error_code ec;
    for (auto it =
             fs::recursive_directory_iterator(d, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Entries directly below d have depth 0, so a "container" directory is found at depth 4 at
      // the deepest.
      if (it.depth() > 4) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_directory(ec) || it->path().filename() != "container") continue;
      it.disable_recursion_pending();
      const std::string root = it->path();
      auto listed = RunProgram({"/usr/bin/crun", "--root", root, "list", "-q"});
      std::istringstream ids(listed.out);
      for (std::string id; std::getline(ids, id);) {
        if (id.empty()) continue;
        RunProgram({"/usr/bin/crun", "--root", root, "delete", "--force", id});
      }
    }
  }
  // Loop devices of files below the directories.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
    const std::string name = e.path().filename();
    if (!name.starts_with("loop")) continue;
    std::string backing = ReadFile(e.path() / "loop" / "backing_file");
    while (!backing.empty() && backing.back() == '\n') backing.pop_back();
    if (under(backing)) RunProgram({"/sbin/losetup", "-d", "/dev/" + name});
  }
}

bool AgentProcess::Running() {
  // Once a status is stored the pid is not waited for again; the kernel may have given it to
  // another process.
  if (pid_ <= 0 || exit_status_ >= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // Death by a signal becomes 128 plus its number, so SIGKILL gives 137. No status is negative,
    // which leaves -1 to mean that none is known yet.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

int AgentProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return exit_status_;
}

namespace {

// Whether the process has a handler of its own for `signo` (the SigCgt mask of its status).
bool Catches(pid_t pid, int signo) {
  const std::string caught = ProcStatusField(pid, "SigCgt");
  if (caught.empty()) return false;
  const uint64_t mask = std::strtoull(caught.c_str(), nullptr, 16);
  // Signal n is bit n - 1 of the mask: SIGTERM, 15, is bit 14, or 0x4000.
  return (mask >> (signo - 1) & 1) != 0;
}

}  // namespace

void BoundsMemory([[maybe_unused]] AgentOptions& options) {
#if defined(__SANITIZE_ADDRESS__)
  const char* inherited = std::getenv("ASAN_OPTIONS");
  // Inherited flags are kept and ours comes last, since a later flag overrides an earlier one:
  // "a=1" becomes "a=1:quarantine_size_mb=0". An ASAN_OPTIONS already in options.env is replaced.
  std::string flags = inherited != nullptr ? inherited : "";
  if (!flags.empty()) flags += ':';
  options.env["ASAN_OPTIONS"] = flags + "quarantine_size_mb=0";
#endif
}

int AgentProcess::Stop(int signo, std::chrono::milliseconds timeout) {
  // The agent routes SIGINT and SIGTERM to its stop only at the end of its start-up (it
  // serves before that); earlier they end it the default way. A stop waits for the routing.
  if (signo == SIGINT || signo == SIGTERM) {
    // The outcome is ignored: after half the timeout the signal is sent anyway. Wait then gets the
    // full timeout, so the default 20 seconds can stretch to about 30.
    Eventually([&] { return !Running() || Catches(pid_, signo); }, timeout / 2,
               std::chrono::milliseconds(10));
  }
  if (Running()) kill(pid_, signo);
  const int status = Wait(timeout);
  // A stop the agent did not finish cleanly may leave its containers.
  if ((signo == SIGINT || signo == SIGTERM) && status != 0) unclean_ = true;
  return status;
}

std::string AgentProcess::Stdout() const { return ReadFile(root_ / "stdout.log"); }

std::string AgentProcess::Stderr() const { return ReadFile(root_ / "stderr.log"); }

bool AgentProcess::WaitForPort(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = DialLoopback(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    // An agent that has already exited will not open the port, so the wait ends early.
    if (!Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace ow::testing
