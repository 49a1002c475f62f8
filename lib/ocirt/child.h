// Children of the agent that an owner waits for (container init and exec'd
// processes, which crun leaves to the agent as their subreaper), and the child
// reaper that collects every other ended child without ever taking the status
// of an owned one.
//
// A runtime's detached process becomes our child before its starter learns its pid (from
// the runtime's pid file, after the runtime has ended), and it may have ended and been
// reaped by then. So, as a shim's reaper does, its starter watches exits from before the
// start: every exit the reaper takes while a watch is open is kept in it, and the starter
// claims its pid from the watch afterwards. A pid is opened only while it cannot have
// been reaped, so it never names another process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>

#include "lib/base/error.h"
#include "lib/base/process.h"
#include "lib/base/unique_fd.h"

namespace ow::lib::ocirt {

// Kind of the error of signalling a process that has ended.
inline constexpr std::string_view kEsrch = "ocirt.ESRCH";

// The process-wide set of pids whose owner reaps them itself.
void OwnPid(pid_t pid);
void DisownPid(pid_t pid);
bool IsOwnedPid(pid_t pid);

// Makes this process a child subreaper: "could not set child subreaper: %s".
Result<> SetChildSubreaper();

// Sets the subreaper attribute and starts the reaping task once per process (later
// calls only report the first outcome). The task runs until the process ends.
Result<> StartReaper();

// Held by whoever makes a child of its own (clone, fork) from before the child exists until
// it is owned (Adopt): the reaper reaps nothing meanwhile, so a child that ends at once is
// still there for its owner.
class SpawnGuard {
 public:
  SpawnGuard();
  ~SpawnGuard();
  SpawnGuard(const SpawnGuard&) = delete;
  SpawnGuard& operator=(const SpawnGuard&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

class OwnedChild;
namespace detail {
struct KeptExits;
}

// The exits the reaper takes from when the watch is made until it is claimed or dropped
// (at most kKept of them, the oldest going first beyond that).
class ExitWatch {
 public:
  static constexpr std::size_t kKept = 4096;
  ExitWatch();
  ~ExitWatch();
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

  // The child `pid`, started after the watch was made: the exit the reaper kept for it, or
  // the child itself while it is unreaped. "claim <pid>: not a child of the agent" when it
  // is neither (it ended as someone else's child).
  Result<OwnedChild> Claim(pid_t pid);

 private:
  detail::KeptExits* kept_;
};

// An owned child: registered in the owned set from construction until it has been
// reaped, waited for through a pidfd (or, claimed from a watch after its end, holding the
// exit the reaper took).
class OwnedChild {
 public:
  // Takes a pid that is (or will be, through re-parenting) a child of this process.
  // "open pidfd <pid>: ..." when the pid is gone already.
  static Result<OwnedChild> Adopt(pid_t pid);

  OwnedChild(OwnedChild&&) noexcept;
  OwnedChild& operator=(OwnedChild&&) noexcept;
  ~OwnedChild();  // an unreaped child is disowned, not killed

  pid_t Pid() const { return pid_; }
  // -1 for a child claimed after its end.
  int PidFd() const { return pidfd_.Get(); }
  // Sends `signal` through the pidfd; ESRCH once it has ended.
  Result<> Signal(int signal);
  // Waits up to `timeout` (none: for ever) and reaps; nullopt when the time ran out.
  // "wait <pid>: no child processes" when someone else reaped it.
  Result<std::optional<ExitStatus>> Wait(std::optional<std::chrono::milliseconds> timeout);

 private:
  friend class ExitWatch;
  OwnedChild(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  OwnedChild(pid_t pid, ExitStatus ended) : pid_(pid), reaped_(true), ended_(ended) {}
  // Owns `pid` and opens it; the caller knows it is unreaped.
  static Result<OwnedChild> AdoptUnreaped(pid_t pid);
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool reaped_ = false;
  // The exit taken by the reaper before the child was claimed, handed out by the first Wait.
  std::optional<ExitStatus> ended_;
};

}  // namespace ow::lib::ocirt
