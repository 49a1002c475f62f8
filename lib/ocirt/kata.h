// The kata-runtime program driven by its command line: a capability check run once
// per process, and create, start, exec, kill, state, events, pause, resume and delete
// of virtual-machine containers whose bundles the caller prepared.
//
// The program is found on the toolkit's fixed search path with kata's usual install
// directory added (KataSearchPath), like every other program the root agent runs; a caller
// may pass another search path in.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/process.h"
#include "lib/ocirt/crun.h"

namespace ow::lib::ocirt {

// The search path kata-runtime is looked up in (and runs with): the fixed path, then
// /opt/kata/bin. Never the inherited PATH.
std::string KataSearchPath();

// Looks kata-runtime up in `search_path` and runs "kata-runtime kata-check" as user 1 and
// group 1, the first time only; every call gives the first outcome ("while executing
// kata-check: ...").
Result<> KataCheckOnce(const std::string& search_path = KataSearchPath());

class Kata {
 public:
  // `binary` is the program's path; the global "--systemd-cgroup" goes before "create". It
  // runs with `search_path` as its PATH.
  Kata(std::string binary, bool systemd_cgroup, std::string search_path = KataSearchPath())
      : binary_(std::move(binary)), systemd_(systemd_cgroup), path_(std::move(search_path)) {}
  // The program found in `search_path` (after a passed KataCheckOnce).
  static Result<Kata> Find(bool systemd_cgroup, const std::string& search_path = KataSearchPath());

  const std::string& Binary() const { return binary_; }

  // The argument vectors (without the program) of create and exec.
  std::vector<std::string> CreateArgs(const std::string& id, const std::string& bundle,
                                      const std::string& console_socket) const;
  static std::vector<std::string> ExecArgs(const std::string& id,
                                           const std::vector<std::string>& args,
                                           const std::string& console_socket);

  // Runs `args` in the foreground with the process's standard descriptors; a non-zero
  // exit is an error "exit status N".
  Result<> RunAttached(const std::vector<std::string>& args, Stdio stdio) const;
  // Starts `args` with the process's standard descriptors and leaves it running.
  Result<Process> StartAttached(const std::vector<std::string>& args, Stdio stdio) const;

  Result<> Start(const std::string& id) const;
  // "while stopping kata container: <error>\ncommand output: <output>".
  Result<> Kill(const std::string& id, int signal, bool all) const;
  Result<CrunState> State(const std::string& id) const;
  // The standard output of "events --stats".
  Result<std::string> Stats(const std::string& id) const;
  Result<> Pause(const std::string& id) const;
  Result<> Resume(const std::string& id) const;
  // "<error>\ncommand output: <output>" when it fails.
  Result<> Delete(const std::string& id) const;

  // Upper bound of one subcommand that is not attached to a process.
  std::chrono::milliseconds call_timeout{60000};

 private:
  struct Outcome {
    std::optional<Error> error;  // how it failed to run or ended
    std::string output;
  };
  // Runs `args` with output and errors collected together, or only standard output
  // collected when `split_stdout`.
  Outcome Run(const std::vector<std::string>& args, bool split_stdout) const;

  std::string binary_;
  bool systemd_ = false;
  std::string path_;
};

}  // namespace ow::lib::ocirt
