// Children of the agent that an owner waits for (container init and exec'd
// processes, which crun leaves to the agent as their subreaper), and the child
// reaper that collects every other ended child without ever taking the status
// of an owned one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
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

// An owned child: registered in the owned set from construction until it has been
// reaped, waited for through a pidfd.
class OwnedChild {
 public:
  // Takes a pid that is (or will be, through re-parenting) a child of this process.
  // "open pidfd <pid>: ..." when the pid is gone already.
  static Result<OwnedChild> Adopt(pid_t pid);

  OwnedChild(OwnedChild&&) noexcept;
  OwnedChild& operator=(OwnedChild&&) noexcept;
  ~OwnedChild();  // an unreaped child is disowned, not killed

  pid_t Pid() const { return pid_; }
  int PidFd() const { return pidfd_.Get(); }
  // Sends `signal` through the pidfd; ESRCH once it has ended.
  Result<> Signal(int signal);
  // Waits up to `timeout` (none: for ever) and reaps; nullopt when the time ran out.
  // "wait <pid>: no child processes" when someone else reaped it.
  Result<std::optional<ExitStatus>> Wait(std::optional<std::chrono::milliseconds> timeout);
  bool Reaped() const { return reaped_; }

 private:
  OwnedChild(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool reaped_ = false;
};

}  // namespace ow::lib::ocirt
