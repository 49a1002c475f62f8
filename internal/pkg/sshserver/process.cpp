/*
 * Runs one program to completion and reduces what happened to a single result: its output, or an
 * error that carries whatever explanation the program printed.
 */
#include "internal/pkg/sshserver/process.h"

#include "lib/base/context.h"
#include "lib/base/process.h"

namespace ow::sshserver {
namespace {

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

Result<std::string> runCommand(const Command& command) {
  ow::Command run{.path = command.name, .argv = {command.name}, .env = InheritedEnvironment()};
  // argv[0] is the program's own name, so name "ls" with args {"-l"} gives {"ls", "-l"}.
  run.argv.insert(run.argv.end(), command.args.begin(), command.args.end());
  run.out = run.err = Stdio::Pipe();
  auto done = Execute(*Context::Background(), run);
  if (done && done->status.Success()) return std::move(done->out);
  // `done` is false when Execute itself failed, and then there is no status or error output to
  // read.
  const Error failure = done ? Error(done->status.Text()) : done.error();
  const std::string text = done ? TrimSpace(done->err) : "";
  if (text.empty()) return Fail(failure);
  return Fail(Error(failure.Text() + " (command error output: " + text + ")", failure));
}

}  // namespace ow::sshserver
