// Outside programs: started from an argument vector (never through a shell),
// found by an absolute path or in a fixed search path, with an explicit
// environment, in a process group of their own, waited for through a pidfd.
//
// Everything the child needs (argument and environment arrays, the program
// path, descriptor actions) is prepared before posix_spawn, so nothing is
// allocated between fork and exec. All of our descriptors are close-on-exec and
// the child closes any others above 2 (above 3 when it is given a descriptor 3)
// before exec.
//
// When the call's Context is cancelled or passes its deadline, the whole
// process group is killed (SIGTERM first when a grace period is given, then
// SIGKILL) and the child is reaped before the call returns.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/unique_fd.h"

namespace ow {

// The search path of the root agent; the inherited PATH is never used.
inline constexpr std::string_view kFixedPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The program `file` as Go's exec.LookPath finds it in `path` (a colon-separated
// list): a name with a slash is taken as it is when it is executable; a bare name
// is searched in each directory, an empty element meaning the current directory.
// Errors read `exec: "<file>": executable file not found in $PATH`,
// `exec: "<file>": <reason>` for a path, and `exec: "<file>": cannot run
// executable found relative to current directory` for a relative hit.
Result<std::string> LookPath(std::string_view file, std::string_view path = kFixedPath);

// The environment a child gets unless told otherwise: only PATH=kFixedPath.
std::vector<std::string> DefaultEnvironment();
// A copy of this process's own environment, for children that must inherit it.
std::vector<std::string> InheritedEnvironment();

// Where one of the child's standard descriptors goes.
class Stdio {
 public:
  enum class Kind { kNull, kFd, kPipe, kStdout };
  // /dev/null.
  static Stdio Null() { return Stdio(Kind::kNull, -1); }
  // A descriptor of ours (still owned by the caller), duplicated into place.
  static Stdio Fd(int fd) { return Stdio(Kind::kFd, fd); }
  // A pipe: Execute captures standard output and error (and gives standard input an
  // immediate end of file); Start hands our end to the Process.
  static Stdio Pipe() { return Stdio(Kind::kPipe, -1); }
  // Standard error only: the same as standard output (output and errors combined).
  static Stdio Stdout() { return Stdio(Kind::kStdout, -1); }

  Kind kind() const { return kind_; }
  int fd() const { return fd_; }

 private:
  Stdio(Kind kind, int fd) : kind_(kind), fd_(fd) {}
  Kind kind_;
  int fd_;
};

struct Command {
  // A path (absolute, or with a slash: taken as it is), or a bare name looked up in kFixedPath.
  std::string path{};
  // The whole argument vector, argv[0] first; empty means {path}.
  std::vector<std::string> argv{};
  // "NAME=value" entries; DefaultEnvironment() when unset.
  std::optional<std::vector<std::string>> env{};
  Stdio in = Stdio::Null();
  Stdio out = Stdio::Null();
  Stdio err = Stdio::Null();
  // On cancellation: SIGTERM to the group, up to this long for the child to
  // end, then SIGKILL. Zero sends SIGKILL at once.
  std::chrono::milliseconds kill_grace{0};
  // Execute keeps at most this many bytes of each captured stream; the rest is read
  // and dropped.
  std::size_t output_limit = 1 << 20;
  // A descriptor of ours (still owned by the caller) that the child gets as descriptor 3,
  // so that `path` may name it as "/proc/self/fd/3/..."; -1 for none.
  int fd3 = -1;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // the exit status when it exited, else -1
  int signal = 0;  // the signal that ended it, else 0
  bool core = false;

  bool Success() const { return code == 0; }
  // As Go prints it: "exit status 2", "signal: killed", "signal: aborted (core dumped)".
  std::string Text() const;
  // From a waitpid status word.
  static ExitStatus FromWaitStatus(int status);
  // From what waitid(2) filled in for an ended child.
  static ExitStatus FromSiginfo(const siginfo_t& info);
};

// What Execute gives back once the child has ended.
struct Output {
  ExitStatus status;
  std::string out, err;  // captured streams (empty unless Stdio::Pipe)
  bool out_truncated = false, err_truncated = false;
  bool context_done = false;  // the child was killed because the Context ended
};

// A started child. It owns the pidfd and our ends of its pipes; dropping a
// Process that has not been waited for kills its group and reaps it.
class Process {
 public:
  // Starts `command`; errors are the LookPath texts, "fork/exec <path>: <reason>"
  // or the failing set-up step.
  static Result<Process> Start(const Command& command);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  pid_t Pid() const;
  int PidFd() const;
  // Our ends of the pipes asked for with Stdio::Pipe (standard input: the write end).
  UniqueFd& Stdin();
  UniqueFd& Stdout();
  UniqueFd& Stderr();

  // Waits for the child to end and reaps it. When `ctx` ends first the group is
  // killed as described above; Killed() then tells it apart. "wait: no child
  // processes" when another waiter of this process reaped the child first.
  Result<ExitStatus> Wait(const Context& ctx);
  // Sends `signal` to the child's process group. Fails once the child is reaped.
  Result<void> Kill(int signal);
  // Whether Wait killed the child because its Context ended.
  bool Killed() const;

 private:
  struct State;
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  friend Result<Output> Execute(const Context& ctx, const Command& command);
};

// Starts `command`, collects the captured streams and waits for it. Standard
// output and error are read until they are closed (by the child and any process
// that inherited them) or the Context ends. An error only when it cannot start;
// a failing exit is in Output::status.
Result<Output> Execute(const Context& ctx, const Command& command);

// The directories of the cgroups that `pid` is in and this process is not, one per mounted
// hierarchy (read while `pid` runs): a container's own cgroups, never the agent's.
std::vector<std::string> OwnCgroupsOf(pid_t pid);
// SIGKILL to every process of the cgroups `dirs` (through cgroup.kill where the kernel has it),
// again until none is left or `limit` has passed: whether none is left.
bool KillCgroups(const std::vector<std::string>& dirs, std::chrono::milliseconds limit);

}  // namespace ow
