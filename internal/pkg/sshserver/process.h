// Outside programs as the administration channel runs them: from an argument
// vector, never through a shell, with the agent's own environment.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"

namespace ow::sshserver {

// A program to run by name (looked up in the fixed search path) with its arguments.
struct Command {
  std::string name;
  std::vector<std::string> args;
};

// Runs `command` and waits for it; its standard output is the result. A
// failure (no start, or an exit status other than 0) that wrote to standard
// error reads "%s (command error output: %s)" with that text trimmed.
Result<std::string> runCommand(const Command& command);

}  // namespace ow::sshserver
