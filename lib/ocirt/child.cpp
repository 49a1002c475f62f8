#include "lib/ocirt/child.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lib/gocompat/gocompat.h"

namespace ow::lib::ocirt {
namespace {

std::mutex& OwnedMutex() {
  static std::mutex m;
  return m;
}
std::set<pid_t>& Owned() {
  static auto* s = new std::set<pid_t>();
  return *s;
}

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The reaping loop: a child is reaped only when it is still unreaped at two peeks of the
// same wall-clock second, and never when an owner waits for it.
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
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (children.contains(pid)) {
      // Its owner (if it has one it did not tell us of) may have reaped it meanwhile.
      siginfo_t gone{};
      ::waitid(P_PID, static_cast<id_t>(pid), &gone, WEXITED | WNOHANG);
      children.erase(pid);
      continue;
    }
    children[pid] = UnixSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

void OwnPid(pid_t pid) {
  std::lock_guard lock(OwnedMutex());
  Owned().insert(pid);
}
void DisownPid(pid_t pid) {
  std::lock_guard lock(OwnedMutex());
  Owned().erase(pid);
}
bool IsOwnedPid(pid_t pid) {
  std::lock_guard lock(OwnedMutex());
  return Owned().contains(pid);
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
    std::thread(WaitChildren).detach();
    return {};
  }();
  return started;
}

Result<OwnedChild> OwnedChild::Adopt(pid_t pid) {
  OwnPid(pid);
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
      reaped_(other.reaped_) {}

OwnedChild& OwnedChild::operator=(OwnedChild&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !reaped_) DisownPid(pid_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    reaped_ = other.reaped_;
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
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
    status.core = info.si_code == CLD_DUMPED;
  }
  return std::optional<ExitStatus>(status);
}

}  // namespace ow::lib::ocirt
