#include "lib/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>

#include "lib/base/fs.h"
#include "lib/gocompat/text/text.h"

extern char** environ;

namespace ow {

using lib::gocompat::ErrnoText;
using lib::gocompat::Quote;
using lib::gocompat::SignalText;
namespace {

Error ExecError(std::string_view file, std::string_view reason) {
  return Error("exec: " + Quote(file) + ": " + std::string(reason));
}

// Go's findExecutable: an empty reason when `file` may be run.
std::string NotExecutable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return "stat " + file + ": " + ErrnoText(errno);
  if (S_ISDIR(st.st_mode)) return ErrnoText(EISDIR);
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) return "";
  if (errno != ENOSYS && errno != EPERM) return ErrnoText(errno);
  return (st.st_mode & 0111) != 0 ? "" : ErrnoText(EACCES);
}

// Milliseconds until `deadline` for poll, rounded up; -1 without one.
int PollTimeout(std::optional<Context::Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - Context::Clock::now();
  if (left <= Context::Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// An eventfd that becomes readable when the Context is cancelled, so that poll
// wakes up for cancellation as it does for the deadline.
class CancelWake {
 public:
  explicit CancelWake(const Context& ctx)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        callback_(ctx.StopToken(), Notify{fd_.Get()}) {}
  int Get() const { return fd_.Get(); }

 private:
  struct Notify {
    int fd;
    void operator()() const {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
  };
  UniqueFd fd_;
  std::stop_callback<Notify> callback_;
};

// A pipe whose both ends are close-on-exec; [0] reads, [1] writes.
Result<std::pair<UniqueFd, UniqueFd>> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

Result<std::string> LookPath(std::string_view file, std::string_view path) {
  const std::string name(file);
  if (name.find('/') != std::string::npos) {
    if (std::string reason = NotExecutable(name); !reason.empty()) {
      return Fail(ExecError(file, reason));
    }
    return name;
  }
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find(':', start);
    std::string dir(path.substr(start, end == std::string_view::npos ? end : end - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (NotExecutable(candidate).empty()) {
      if (candidate[0] != '/') {
        return Fail(ExecError(file, "cannot run executable found relative to current directory"));
      }
      return candidate;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return Fail(ExecError(file, "executable file not found in $PATH"));
}

std::vector<std::string> DefaultEnvironment() { return {"PATH=" + std::string(kFixedPath)}; }

std::vector<std::string> InheritedEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::string ExitStatus::Text() const {
  std::string text =
      signal != 0 ? "signal: " + SignalText(signal) : "exit status " + std::to_string(code);
  if (core) text += " (core dumped)";
  return text;
}

ExitStatus ExitStatus::FromWaitStatus(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
    s.core = WCOREDUMP(status);
  }
  return s;
}

ExitStatus ExitStatus::FromSiginfo(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else {
    s.signal = info.si_status;
    s.core = info.si_code == CLD_DUMPED;
  }
  return s;
}

struct Process::State {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd in, out, err;
  std::chrono::milliseconds grace{0};
  // Signals are sent only while the child is unreaped, so its pid (and group id)
  // cannot have been reused; the lock keeps Kill and the reap apart.
  std::mutex mu;
  bool reaped = false;
  // Another waiter of this process (a reaper of every child) took the child's status
  // before we could open its pidfd: it ended, with a status nobody can tell now.
  bool taken = false;
  std::atomic<bool> killed = false;
  ExitStatus status;

  // The group, or the child alone should it have left it (a call of setsid, say).
  int SignalLocked(int signal) {
    if (::kill(-pid, signal) == 0) return 0;
    if (errno == ESRCH && ::syscall(SYS_pidfd_send_signal, pidfd.Get(), signal, nullptr, 0) == 0) {
      return 0;
    }
    return errno;
  }
  void SignalGroup(int signal) {
    std::lock_guard lock(mu);
    if (!reaped) SignalLocked(signal);
  }

  // Kills the group after the optional SIGTERM grace; the child is not reaped yet.
  void Terminate() {
    killed = true;
    if (grace > std::chrono::milliseconds::zero()) {
      SignalGroup(SIGTERM);
      const auto until = Context::Clock::now() + grace;
      pollfd p{pidfd.Get(), POLLIN, 0};
      while (::poll(&p, 1, PollTimeout(until)) < 0 && errno == EINTR) {
      }
    }
    // Also when the child ended in the grace time: what it started goes too.
    SignalGroup(SIGKILL);
  }

  Result<ExitStatus> Reap() {
    std::lock_guard lock(mu);
    if (taken) return Fail("wait: " + ErrnoText(ECHILD));
    if (reaped) return status;
    siginfo_t info{};
    while (::waitid(P_PIDFD, static_cast<id_t>(pidfd.Get()), &info, WEXITED) != 0) {
      if (errno != EINTR) return Fail("wait: " + ErrnoText(errno));
    }
    reaped = true;
    status = ExitStatus::FromSiginfo(info);
    return status;
  }
};

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Process old(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() {
  if (!state_) return;
  state_->SignalGroup(SIGKILL);
  (void)state_->Reap();
}

pid_t Process::Pid() const { return state_ ? state_->pid : -1; }
int Process::PidFd() const { return state_ ? state_->pidfd.Get() : -1; }
UniqueFd& Process::Stdin() { return state_->in; }
UniqueFd& Process::Stdout() { return state_->out; }
UniqueFd& Process::Stderr() { return state_->err; }
bool Process::Killed() const { return state_ && state_->killed; }

Result<void> Process::Kill(int signal) {
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return Fail("os: process already finished");
  if (int err = state_->SignalLocked(signal); err != 0) return Fail("kill: " + ErrnoText(err));
  return {};
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  if (state_->taken) return state_->Reap();
  CancelWake wake(ctx);
  pollfd fds[2] = {{state_->pidfd.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
  while (fds[0].revents == 0) {
    if (ctx.Done()) {
      state_->Terminate();
      break;
    }
    ::poll(fds, 2, PollTimeout(ctx.Deadline()));
  }
  return state_->Reap();
}

Result<Process> Process::Start(const Command& command) {
  std::string path = command.path;
  if (path.find('/') == std::string::npos) {
    auto found = LookPath(path);
    if (!found) return Fail(found.error());
    path = std::move(*found);
  }
  // Everything the child uses is made here, before the spawn.
  const std::vector<std::string> argv_store =
      command.argv.empty() ? std::vector<std::string>{command.path} : command.argv;
  const std::vector<std::string> env_store = command.env ? *command.env : DefaultEnvironment();
  std::vector<char*> argv, envp;
  for (const auto& a : argv_store) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env_store) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  auto state = std::make_unique<State>();
  state->grace = command.kill_grace;
  // The child's ends, closed here once it has them. Given descriptors below 3 are
  // first copied upwards so that putting one in place cannot overwrite another.
  UniqueFd child_ends[3];
  UniqueFd* ours[3] = {&state->in, &state->out, &state->err};
  const Stdio* stdio[3] = {&command.in, &command.out, &command.err};
  int sources[3] = {-1, -1, -1};
  for (int target = 0; target < 3; ++target) {
    switch (stdio[target]->kind()) {
      case Stdio::Kind::kNull:
      case Stdio::Kind::kStdout:
        break;
      case Stdio::Kind::kFd:
        if (stdio[target]->fd() < 3) {
          child_ends[target].Reset(::fcntl(stdio[target]->fd(), F_DUPFD_CLOEXEC, 3));
          if (!child_ends[target]) return Fail("dup: " + ErrnoText(errno));
          sources[target] = child_ends[target].Get();
        } else {
          sources[target] = stdio[target]->fd();
        }
        break;
      case Stdio::Kind::kPipe: {
        auto pipe = MakePipe();
        if (!pipe) return Fail(pipe.error());
        *ours[target] = std::move(target == 0 ? pipe->second : pipe->first);
        child_ends[target] = std::move(target == 0 ? pipe->first : pipe->second);
        sources[target] = child_ends[target].Get();
        break;
      }
    }
  }

  // Descriptor 3 is copied from above it, so that the copy is never close-on-exec.
  UniqueFd fd3_source;
  if (command.fd3 >= 0) {
    fd3_source.Reset(::fcntl(command.fd3, F_DUPFD_CLOEXEC, 4));
    if (!fd3_source) return Fail("dup: " + ErrnoText(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int target = 0; target < 3; ++target) {
    if (sources[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, sources[target], target);
    } else if (stdio[target]->kind() == Stdio::Kind::kStdout && target == 2) {
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (fd3_source) posix_spawn_file_actions_adddup2(&actions, fd3_source.Get(), 3);
  // Descriptors opened without close-on-exec (by a library, say) stay out too.
  posix_spawn_file_actions_addclosefrom_np(&actions, fd3_source ? 4 : 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group; no blocked signals and default dispositions, whatever
  // our threads have set for themselves (SIGPIPE ignored, say).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const int rc =
      ::posix_spawn(&state->pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail("fork/exec " + path + ": " + ErrnoText(rc));

  // Unless another waiter reaped it already, the child is unreaped, so its pid cannot name
  // another process yet.
  state->pidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, state->pid, 0)));
  if (!state->pidfd && errno == ESRCH) {
    // It has run and ended: its output is still in the pipes, its pid may be anyone's now.
    state->reaped = true;
    state->taken = true;
    return Process(std::move(state));
  }
  if (!state->pidfd) {
    const int err = errno;
    ::kill(-state->pid, SIGKILL);
    while (::waitpid(state->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Fail("pidfd_open: " + ErrnoText(err));
  }
  return Process(std::move(state));
}

Result<Output> Execute(const Context& ctx, const Command& command) {
  auto started = Process::Start(command);
  if (!started) return Fail(started.error());
  Process& process = *started;
  process.Stdin().Reset();  // a piped standard input ends at once

  Output result;
  struct Sink {
    UniqueFd* fd;
    std::string* text;
    bool* truncated;
  } sinks[2] = {{&process.Stdout(), &result.out, &result.out_truncated},
                {&process.Stderr(), &result.err, &result.err_truncated}};
  char buf[65536];
  // One read into the sink, keeping at most output_limit bytes; read's result.
  auto read_into = [&](Sink& sink) {
    const ssize_t n = ::read(sink.fd->Get(), buf, sizeof buf);
    if (n <= 0) return n;
    const std::size_t room =
        command.output_limit - std::min(command.output_limit, sink.text->size());
    const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
    sink.text->append(buf, keep);
    if (keep < static_cast<std::size_t>(n)) *sink.truncated = true;
    return n;
  };

  CancelWake wake(ctx);
  bool exited = process.state_->taken;
  for (;;) {
    pollfd fds[4] = {{exited ? -1 : process.PidFd(), POLLIN, 0},
                     {wake.Get(), POLLIN, 0},
                     {sinks[0].fd->Get(), POLLIN, 0},
                     {sinks[1].fd->Get(), POLLIN, 0}};
    if (exited && !*sinks[0].fd && !*sinks[1].fd) break;
    if (ctx.Done()) {
      process.state_->Terminate();
      result.context_done = true;
      // Whatever the group wrote before it died; a stray holder of the pipes
      // (one that left the group) is not waited for.
      for (Sink& sink : sinks) {
        if (!*sink.fd) continue;
        ::fcntl(sink.fd->Get(), F_SETFL, O_NONBLOCK);
        for (ssize_t n = 1; n > 0 || (n < 0 && errno == EINTR);) n = read_into(sink);
      }
      break;
    }
    if (::poll(fds, 4, PollTimeout(ctx.Deadline())) <= 0) continue;
    if (fds[0].revents != 0) exited = true;
    for (int i = 0; i < 2; ++i) {
      if (fds[2 + i].revents == 0) continue;
      const ssize_t n = read_into(sinks[i]);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) sinks[i].fd->Reset();
    }
  }
  auto status = process.state_->Reap();
  if (!status) return Fail(status.error());
  result.status = *status;
  return result;
}

namespace {

// "hierarchy:controllers:path" lines of /proc/<pid>/cgroup, as controllers -> path.
std::map<std::string, std::string> CgroupLines(const std::string& file) {
  std::map<std::string, std::string> out;
  std::istringstream lines(ReadFile(file).value_or(""));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    out[line.substr(a + 1, b - a - 1)] = line.substr(b + 1);
  }
  return out;
}

// Whether `pid` has ended (a zombie, or gone): a signal does nothing to it.
bool Ended(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const size_t end = stat.rfind(") ");
  return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'Z' ||
         stat[end + 2] == 'X';
}

// Whether the per-superblock options of a cgroup v1 mount name every one of `controllers`.
bool MountsControllers(const std::string& options, const std::string& controllers) {
  std::set<std::string> have;
  std::istringstream in(options);
  for (std::string o; std::getline(in, o, ',');) have.insert(o);
  std::istringstream want(controllers);
  for (std::string c; std::getline(want, c, ',');) {
    if (!have.contains(c)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> OwnCgroupsOf(pid_t pid) {
  const auto theirs = CgroupLines("/proc/" + std::to_string(pid) + "/cgroup");
  const auto ours = CgroupLines("/proc/self/cgroup");
  std::vector<std::string> dirs;
  for (const MountInfo& m : ReadMountInfo()) {
    if (m.fstype != "cgroup" && m.fstype != "cgroup2") continue;
    for (const auto& [controllers, path] : theirs) {
      const bool v2 = controllers.empty();
      if (v2 != (m.fstype == "cgroup2")) continue;
      if (!v2 && !MountsControllers(m.super_options, controllers)) continue;
      auto own = ours.find(controllers);
      if (own != ours.end() && own->second == path) continue;
      if (!path.starts_with(m.root)) continue;
      std::string rest = path.substr(m.root == "/" ? 0 : m.root.size());
      if (rest.empty() || rest == "/") continue;
      dirs.push_back(m.point + rest);
    }
  }
  return dirs;
}

bool KillCgroups(const std::vector<std::string>& dirs, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const pid_t self = ::getpid();
  for (;;) {
    bool any = false;
    for (const std::string& dir : dirs) {
      if (auto fd = UniqueFd(::open((dir + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC))) {
        (void)!::write(fd.Get(), "1", 1);
      }
      std::istringstream procs(ReadFile(dir + "/cgroup.procs").value_or(""));
      for (pid_t pid; procs >> pid;) {
        if (pid == self || Ended(pid)) continue;
        any = true;
        ::kill(pid, SIGKILL);
      }
    }
    if (!any) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace ow
