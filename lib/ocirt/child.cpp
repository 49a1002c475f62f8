#include "lib/ocirt/child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/thread.h"
#include "lib/gocompat/gocompat.h"

namespace ow::lib::ocirt {

namespace detail {
// One watch's exits, oldest first.
struct KeptExits {
  std::deque<std::pair<pid_t, ExitStatus>> exits;
};
}  // namespace detail

namespace {

// What the reaper and the owners share. `spawn` is taken shared by whoever is making a
// child until it is owned and exclusively by the reaper while it reaps; `mu` guards the
// owned set and the open watches.
struct Registry {
  std::shared_mutex spawn;
  std::mutex mu;
  std::set<pid_t> owned;
  std::set<detail::KeptExits*> watches;
};

Registry& Reg() {
  static auto* r = new Registry();
  return *r;
}

// Whether `pid` is an unreaped child of ours (running or ended).
bool IsUnreapedChild(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return true;
    }
    if (errno != EINTR) return false;
  }
}

// A /proc file's text (empty when it cannot be read).
std::string ReadSmallFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > (1u << 20)) break;
  }
  return text;
}

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reaps `pid` unless it is owned or being made, and hands its exit to every open watch.
void ReapUnowned(pid_t pid) {
  Registry& reg = Reg();
  std::unique_lock spawning(reg.spawn);
  std::lock_guard lock(reg.mu);
  if (reg.owned.contains(pid)) return;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  // Its owner (if it has one it did not tell us of) may have reaped it meanwhile.
  if (rc != 0 || info.si_pid != pid) return;
  const ExitStatus status = ExitStatus::FromSiginfo(info);
  for (detail::KeptExits* kept : reg.watches) {
    if (kept->exits.size() >= ExitWatch::kKept) kept->exits.pop_front();
    kept->exits.emplace_back(pid, status);
  }
}

std::string PidNamespace(const std::string& proc) {
  char target[64];
  const ssize_t n = ::readlink((proc + "/ns/pid").c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// Whether `pid` is an ended child that lived in a PID namespace other than the agent's: a
// process of a container whose runtime program (an exec's) is gone. Only a watch of a runtime
// program under way waits for such a process, and it gets its exit from the reap; and the
// container's init cannot end until the process is reaped: it goes at once, not at the pace of
// the peeks (a container's end with many of them would wait seconds).
bool EndedInContainer(pid_t pid) {
  static const std::string own = PidNamespace("/proc/self");
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string stat = ReadSmallFile(proc + "/stat");
  const std::size_t name_end = stat.rfind(") ");
  if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
  if (stat[name_end + 2] != 'Z') return false;
  const std::string ns = PidNamespace(proc);
  return !own.empty() && !ns.empty() && ns != own;
}

// The container processes among the agent's ended children (see EndedInContainer), whichever
// the peek reports first: each thread's children, as the kernel lists them.
void ReapEndedInContainers() {
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/task";
  DIR* tasks = ::opendir(self.c_str());
  if (tasks == nullptr) return;
  std::vector<pid_t> ended;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::istringstream children(ReadSmallFile(self + "/" + e->d_name + "/children"));
    for (pid_t pid; children >> pid;) {
      if (!IsOwnedPid(pid) && EndedInContainer(pid)) ended.push_back(pid);
    }
  }
  ::closedir(tasks);
  for (pid_t pid : ended) ReapUnowned(pid);
}

// The reaping loop: a child is reaped only when it is still unreaped at two peeks of the
// same wall-clock second, and never when an owner waits for it; a container's process that
// lost its runtime program is reaped at once (see EndedInContainer).
[[noreturn]] void WaitChildren() {
  std::map<pid_t, int64_t> children;
  for (;;) {
    int64_t now = UnixSeconds();
    std::erase_if(children, [&](const auto& e) { return e.second < now; });
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0 || info.si_pid == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    pid_t pid = info.si_pid;
    if (IsOwnedPid(pid)) {
      // Its owner takes it soon; those of containers behind it go now.
      ReapEndedInContainers();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (EndedInContainer(pid)) {
      ReapUnowned(pid);
      children.erase(pid);
      continue;
    }
    if (children.contains(pid)) {
      ReapUnowned(pid);
      children.erase(pid);
      continue;
    }
    children[pid] = UnixSeconds();
    ReapEndedInContainers();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

void OwnPid(pid_t pid) {
  std::lock_guard lock(Reg().mu);
  Reg().owned.insert(pid);
}
void DisownPid(pid_t pid) {
  std::lock_guard lock(Reg().mu);
  Reg().owned.erase(pid);
}
bool IsOwnedPid(pid_t pid) {
  std::lock_guard lock(Reg().mu);
  return Reg().owned.contains(pid);
}

SpawnGuard::SpawnGuard() : lock_(Reg().spawn) {}
SpawnGuard::~SpawnGuard() = default;

ExitWatch::ExitWatch() : kept_(new detail::KeptExits()) {
  std::lock_guard lock(Reg().mu);
  Reg().watches.insert(kept_);
}

ExitWatch::~ExitWatch() {
  {
    std::lock_guard lock(Reg().mu);
    Reg().watches.erase(kept_);
  }
  delete kept_;
}

Result<OwnedChild> ExitWatch::Claim(pid_t pid) {
  Registry& reg = Reg();
  std::unique_lock lock(reg.mu);
  // The reaper reaps under this lock: what is unreaped now stays so until it is owned.
  if (IsUnreapedChild(pid)) {
    // An exit kept under the same pid was an earlier holder's: ours had not been reaped.
    reg.owned.insert(pid);
    lock.unlock();
    return OwnedChild::AdoptUnreaped(pid);
  }
  // The latest exit under that pid: ours was reaped after every earlier holder of the pid.
  for (auto it = kept_->exits.rbegin(); it != kept_->exits.rend(); ++it) {
    if (it->first == pid) return OwnedChild(pid, it->second);
  }
  return Fail("claim " + std::to_string(pid) + ": not a child of the agent");
}

Result<> SetChildSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return Fail("could not set child subreaper: " + gocompat::ErrnoText(errno));
  }
  return {};
}

Result<> StartReaper() {
  static const Result<> started = []() -> Result<> {
    if (auto r = SetChildSubreaper(); !r) return r;
    return StartDetached(WaitChildren);
  }();
  return started;
}

Result<OwnedChild> OwnedChild::Adopt(pid_t pid) {
  OwnPid(pid);
  return AdoptUnreaped(pid);
}

Result<OwnedChild> OwnedChild::AdoptUnreaped(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    int err = errno;
    DisownPid(pid);
    return Fail("open pidfd " + std::to_string(pid) + ": " + gocompat::ErrnoText(err));
  }
  return OwnedChild(pid, UniqueFd(fd));
}

OwnedChild::OwnedChild(OwnedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      reaped_(other.reaped_),
      ended_(std::exchange(other.ended_, std::nullopt)) {}

OwnedChild& OwnedChild::operator=(OwnedChild&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !reaped_) DisownPid(pid_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    reaped_ = other.reaped_;
    ended_ = std::exchange(other.ended_, std::nullopt);
  }
  return *this;
}

OwnedChild::~OwnedChild() {
  if (pid_ > 0 && !reaped_) DisownPid(pid_);
}

Result<> OwnedChild::Signal(int signal) {
  if (reaped_) return Fail(Error(gocompat::ErrnoText(ESRCH)).WithKind(kEsrch));
  if (::syscall(SYS_pidfd_send_signal, pidfd_.Get(), signal, nullptr, 0) != 0) {
    int err = errno;
    Error e(gocompat::ErrnoText(err));
    if (err == ESRCH) e = std::move(e).WithKind(kEsrch);
    return Fail(std::move(e));
  }
  return {};
}

Result<std::optional<ExitStatus>> OwnedChild::Wait(
    std::optional<std::chrono::milliseconds> timeout) {
  if (ended_) return std::optional<ExitStatus>(*std::exchange(ended_, std::nullopt));
  if (reaped_) return Fail("wait " + std::to_string(pid_) + ": " + gocompat::ErrnoText(ECHILD));
  auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                          : std::chrono::steady_clock::time_point::max();
  for (;;) {
    int wait_ms = -1;
    if (timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd pfd{pidfd_.Get(), POLLIN, 0};
    int rc = ::poll(&pfd, 1, wait_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return std::optional<ExitStatus>();
    break;
  }
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.Get()), &info, WEXITED) ==
        0)
      break;
    if (errno == EINTR) continue;
    int err = errno;
    reaped_ = true;
    DisownPid(pid_);
    return Fail("wait " + std::to_string(pid_) + ": " + gocompat::ErrnoText(err));
  }
  reaped_ = true;
  DisownPid(pid_);
  return std::optional<ExitStatus>(ExitStatus::FromSiginfo(info));
}

}  // namespace ow::lib::ocirt
