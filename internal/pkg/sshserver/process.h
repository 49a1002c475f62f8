// Outside programs as the administration channel runs them: from an argument
// vector, never through a shell, with the agent's own environment.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/base/error.h"

namespace ow::sshserver {

// The program `file` on the search path (PATH), or `file` itself when it names
// a path; `exec: "<file>": executable file not found in $PATH` otherwise.
Result<std::string> LookPath(const std::string& file);

// How a child ended, as Go prints it: "exit status 2", "signal: killed".
std::string ExitText(int wait_status);

// Starts `path` with `argv` (argv[0] first). -1 for a standard descriptor gives
// /dev/null. Every other descriptor of the agent is close-on-exec and stays out.
Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv, int stdin_fd,
                    int stdout_fd, int stderr_fd);

// A program to run by name (looked up on the search path) with its arguments.
struct Command {
  std::string name;
  std::vector<std::string> args;
};

// Runs `command` and waits for it; its standard output is the result. A
// failure (no start, or an exit status other than 0) that wrote to standard
// error reads "%s (command error output: %s)" with that text trimmed.
Result<std::string> runCommand(const Command& command);

}  // namespace ow::sshserver
