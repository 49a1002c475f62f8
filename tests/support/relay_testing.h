// Running the built rankrelay in tests: under any program name, with an environment of the
// test's choice, optionally in UTS and mount namespaces of its own (a host name of its own),
// in a named network namespace, or as another user; both outputs collected as they come.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/mpi/environment.h"
#include "internal/pkg/util/encoding/encoding.h"
#include "lib/base/unique_fd.h"
#include "lib/gocompat/gocompat.h"

namespace ow::rankrelay::testing {

inline constexpr const char* kRelayBinary = OW_RANKRELAY_BINARY;
// Generous for a loaded machine.
inline constexpr auto kLong = std::chrono::seconds(60);

struct Spawn {
  std::vector<std::string> argv{};  // argv[0] names the role
  std::vector<std::string> env{};
  std::string hostname{};   // not empty: UTS and mount namespaces of its own with this host name
  bool own_mounts = false;  // a mount namespace of its own (implied by hostname)
  std::string netns{};      // a network namespace to enter (a /run/netns path)
  std::optional<uid_t> user{};
  std::string cwd{};
  // Bind mounts made in its own mount namespace: {source, existing target}.
  std::vector<std::pair<std::string, std::string>> binds{};
  std::optional<rlim_t> files{};  // its soft descriptor limit
};

class Child {
 public:
  explicit Child(const Spawn& s) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<char*> argv, envp;
    for (const auto& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : s.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int netfd = s.netns.empty() ? -1 : ::open(s.netns.c_str(), O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      if (!s.hostname.empty() || s.own_mounts) {
        int flags = CLONE_NEWNS | (s.hostname.empty() ? 0 : CLONE_NEWUTS);
        if (::unshare(flags) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
          ::_exit(120);
        if (!s.hostname.empty() && ::sethostname(s.hostname.data(), s.hostname.size()) != 0)
          ::_exit(121);
        for (const auto& [from, to] : s.binds) {
          if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(125);
        }
      }
      if (netfd >= 0 && ::setns(netfd, CLONE_NEWNET) != 0) ::_exit(122);
      if (s.user) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(*s.user) != 0 || ::setuid(*s.user) != 0)
          ::_exit(123);
      }
      if (!s.cwd.empty() && ::chdir(s.cwd.c_str()) != 0) ::_exit(124);
      if (s.files) {
        rlimit l{};
        ::getrlimit(RLIMIT_NOFILE, &l);
        l.rlim_cur = *s.files;
        if (::setrlimit(RLIMIT_NOFILE, &l) != 0) ::_exit(126);
      }
      ::execve(kRelayBinary, argv.data(), envp.data());
      ::_exit(127);
    }
    if (netfd >= 0) ::close(netfd);
    ::close(out[1]);
    ::close(err[1]);
    pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    readers_.emplace_back(&Child::Read, this, UniqueFd(out[0]), &out_);
    readers_.emplace_back(&Child::Read, this, UniqueFd(err[0]), &err_);
  }
  ~Child() {
    if (!status_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)Wait(kLong);
    }
    for (auto& t : readers_) t.join();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // The relay blocks SIGINT and SIGTERM early in its start; sent before that, either would end
  // it as the default action does. So the signal waits (a few seconds at most) until the relay
  // blocks or catches it.
  void Signal(int sig) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!status_ && !Handles(sig) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid_, sig);
  }

  // The exit status (128 + signal when killed); nullopt when it is still running after
  // `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    pollfd p{pidfd_.Get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_) return std::nullopt;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  // Waits for the child's end and for both outputs to close.
  std::optional<int> Finish(std::chrono::milliseconds timeout = kLong) {
    auto st = Wait(timeout);
    if (st) WaitOutput([&] { return closed_ == 2; }, timeout);
    return st;
  }

  // Waits until `done()` holds (checked with the outputs locked) or `timeout` passes.
  bool WaitOutput(const std::function<bool()>& done, std::chrono::milliseconds timeout = kLong) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, done);
  }
  bool WaitOut(const std::string& text) {
    return WaitOutput([&] { return out_.find(text) != std::string::npos; });
  }
  bool WaitErr(const std::string& text) {
    return WaitOutput([&] { return err_.find(text) != std::string::npos; });
  }
  // The first line of standard output, without its newline.
  std::string FirstLine() {
    WaitOutput([&] { return out_.find('\n') != std::string::npos || closed_ == 2; });
    std::lock_guard lock(mu_);
    return out_.substr(0, out_.find('\n'));
  }
  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  // Whether the child blocks or catches `sig` now, or has ended (nothing to wait for then).
  bool Handles(int sig) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    const std::uint64_t bit = std::uint64_t{1} << (sig - 1);
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("State:") && line.find('Z') != std::string::npos) return true;
      if (line.starts_with("SigBlk:") || line.starts_with("SigCgt:")) {
        if (std::stoull(line.substr(7), nullptr, 16) & bit) return true;
      }
    }
    return false;
  }
  void Read(UniqueFd fd, std::string* into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd.Get(), buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        ++closed_;
        cv_.notify_all();
        return;
      }
      into->append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int closed_ = 0;
  std::vector<std::thread> readers_;
};

// The log line's message: what follows "YYYY/MM/DD HH:MM:SS ".
inline std::string LogMessage(const std::string& line) {
  return line.size() > 20 ? line.substr(20) : "";
}

// The first rank's announcement: its first output line (in `line`) and the first rank's record
// it carries (in `announced`). Fails the test when the line is no announcement.
inline void ReadAnnouncement(Child& rank0, std::string& line, mpi::Rank0& announced) {
  line = rank0.FirstLine();
  ASSERT_TRUE(line.starts_with("_ORBWEAVE_MPI_ ")) << line << rank0.Err();
  auto raw = lib::gocompat::DecodeBase64(line.substr(15));
  ASSERT_TRUE(raw);
  ASSERT_TRUE(
      util::encoding::DecodeRecord(std::vector<std::uint8_t>(raw->begin(), raw->end()), announced));
}

}  // namespace ow::rankrelay::testing
