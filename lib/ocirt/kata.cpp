/*
 * Drives kata-runtime through its command line and turns exit statuses and output into results.
 * Kata::Find resolves the program on a search path and keeps that path as the child's whole
 * environment; the argument builders only assemble vectors, which StartAttached or RunAttached can
 * run on the caller's descriptors. The short management commands go through Run, which captures
 * output and bounds the call with call_timeout. KataCheckOnce stands apart: it forks by hand to
 * drop privileges and keeps one outcome for the life of the process.
 */
#include "lib/ocirt/kata.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/gocompat/gocompat.h"

namespace ow::lib::ocirt {
namespace {

constexpr std::string_view kProgram = "kata-runtime";

// Where kata's own packages install it.
constexpr std::string_view kKataInstallDir = "/opt/kata/bin";

// The ow:: prefix matters: plain Stdio in this namespace is the struct of three descriptors from
// crun.h.
ow::Stdio FdOrNull(int fd) { return fd >= 0 ? ow::Stdio::Fd(fd) : ow::Stdio::Null(); }

// Runs `path kata-check` as user 1 and group 1 with its output discarded. Everything the
// child touches is prepared before the fork.
Result<> RunCheck(const std::string& path, const std::string& search_path) {
  // execve takes pointers to mutable characters, so the strings are local copies that live until
  // the child has replaced its image.
  std::string arg0 = path, arg1 = "kata-check";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  std::string path_env = "PATH=" + search_path;
  char* envp[] = {path_env.data(), nullptr};
  // Close-on-exec applies to this descriptor only; the copies dup2 makes on 0, 1 and 2 do not
  // inherit the flag and stay open in the program.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return Fail("open /dev/null: " + gocompat::ErrnoText(errno));
  int err_pipe[2];
  // Tells a failed exec from a program that ran and failed. A successful exec closes the write end
  // and the parent reads end of file; otherwise the child sends its errno through it.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(null);
    return Fail("pipe: " + gocompat::ErrnoText(errno));
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // The signal mask survives both fork and exec, so signals blocked in the calling thread would
    // stay blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int e = 0;
    // The order counts: setgroups and setgid need privileges that setuid gives away, so the user
    // changes last. Any failure here skips the exec, so the check does not run with the wrong
    // identity.
    if (::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 ||
        ::setgroups(0, nullptr) != 0 || ::setgid(1) != 0 || ::setuid(1) != 0) {
      e = errno;
    } else {
      ::execve(argv[0], argv, envp);
      e = errno;
    }
    (void)!::write(err_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  // Saved at once, because the close calls below may overwrite errno.
  int fork_errno = errno;
  ::close(null);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(err_pipe[0]);
    return Fail("fork/exec " + path + ": " + gocompat::ErrnoText(fork_errno));
  }
  int child_errno = 0;
  ssize_t n;
  // Blocks until the child has executed the program or given up. The parent's own write end had to
  // be closed first, or end of file would not arrive.
  do {
    n = ::read(err_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A full int means the program never started: if execve fails with EACCES, the child writes 13,
  // n is 4 and the error carries that errno's text. After a successful exec n is 0 and the exit
  // status decides.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    return Fail("fork/exec " + path + ": " + gocompat::ErrnoText(child_errno));
  }
  ExitStatus exit = ExitStatus::FromWaitStatus(status);
  if (!exit.Success()) return Fail(exit.Text());
  return {};
}

}  // namespace

std::string KataSearchPath() {
  return std::string(kFixedPath) + ":" + std::string(kKataInstallDir);
}

// The first call decides for the whole process: later calls get the stored outcome, failure
// included, and their search_path is ignored. Concurrent callers wait until the first has
// finished.
Result<> KataCheckOnce(const std::string& search_path) {
  static std::once_flag once;
  static std::optional<Error> outcome;
  std::call_once(once, [&] {
    auto path = LookPath(kProgram, search_path);
    if (!path) {
      outcome = path.error();
      return;
    }
    if (auto r = RunCheck(*path, search_path); !r) {
      outcome = Wrap("while executing kata-check", r.error());
    }
  });
  if (outcome) return Fail(*outcome);
  return {};
}

// Only looks the program up. It does not run kata-check, so a caller that wants the check calls
// KataCheckOnce itself.
Result<Kata> Kata::Find(bool systemd_cgroup, const std::string& search_path) {
  auto path = LookPath(kProgram, search_path);
  if (!path) return Fail(path.error());
  return Kata(std::move(*path), systemd_cgroup, search_path);
}

std::vector<std::string> Kata::CreateArgs(const std::string& id, const std::string& bundle,
                                          const std::string& console_socket) const {
  std::vector<std::string> args;
  // A global option, so it goes before the subcommand. With a socket the result reads:
  // --systemd-cgroup create --bundle B --console-socket S ID.
  if (systemd_) args.push_back("--systemd-cgroup");
  args.insert(args.end(), {"create", "--bundle", bundle});
  if (!console_socket.empty()) args.insert(args.end(), {"--console-socket", console_socket});
  args.push_back(id);
  return args;
}

std::vector<std::string> Kata::ExecArgs(const std::string& id,
                                        const std::vector<std::string>& process_args,
                                        const std::string& console_socket) {
  std::vector<std::string> args = {"exec"};
  // A console socket implies a terminal, hence both options together. They must precede the id,
  // since what follows it is the process's own command line: exec --tty --console-socket S ID sh
  // -c ls.
  if (!console_socket.empty())
    args.insert(args.end(), {"--tty", "--console-socket", console_socket});
  args.push_back(id);
  args.insert(args.end(), process_args.begin(), process_args.end());
  return args;
}

// Returns as soon as the process is started; waiting for it is up to the caller, and no time limit
// applies here.
Result<Process> Kata::StartAttached(const std::vector<std::string>& args, Stdio stdio) const {
  Command command;
  command.path = binary_;
  command.argv = {binary_};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = {"PATH=" + path_};
  command.in = FdOrNull(stdio.in);
  command.out = FdOrNull(stdio.out);
  command.err = FdOrNull(stdio.err);
  return Process::Start(command);
}

Result<> Kata::RunAttached(const std::vector<std::string>& args, Stdio stdio) const {
  auto process = StartAttached(args, stdio);
  if (!process) return Fail(process.error());
  auto [ctx, cancel] = Context::Background()->WithTimeout(call_timeout);
  auto status = process->Wait(*ctx);
  cancel();
  if (!status) return Fail(status.error());
  // Tested before the status, because a killed process also counts as unsuccessful and would be
  // reported by its signal instead of as a timeout. args must not be empty, as front() names the
  // subcommand.
  if (process->Killed()) return Fail(std::string(kProgram) + " " + args.front() + ": timed out");
  if (!status->Success()) return Fail(status->Text());
  return {};
}

Kata::Outcome Kata::Run(const std::vector<std::string>& args, bool split_stdout) const {
  Command command;
  command.path = binary_;
  command.argv = {binary_};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = {"PATH=" + path_};
  command.out = ow::Stdio::Pipe();
  // Without the split, standard error shares the standard output pipe, so messages keep the order
  // in which they were written.
  command.err = split_stdout ? ow::Stdio::Pipe() : ow::Stdio::Stdout();
  auto [ctx, cancel] = Context::Background()->WithTimeout(call_timeout);
  auto output = Execute(*ctx, command);
  cancel();
  Outcome outcome;
  if (!output) {
    outcome.error = output.error();
    return outcome;
  }
  outcome.output = output->out + output->err;
  // A run cut off by the time limit is reported as such, whatever status it ended with. The output
  // gathered so far stays in the outcome next to the error.
  if (output->context_done) {
    outcome.error = Error(std::string(kProgram) + " " + args.front() + ": timed out");
  } else if (!output->status.Success()) {
    outcome.error = Error(output->status.Text());
  }
  // Callers that parse the output get standard output alone; a warning on standard error would
  // otherwise corrupt it.
  if (split_stdout) outcome.output = std::move(output->out);
  return outcome;
}

Result<> Kata::Start(const std::string& id) const {
  auto r = Run({"start", id}, false);
  if (r.error) return Fail(*r.error);
  return {};
}

Result<> Kata::Kill(const std::string& id, int signal, bool all) const {
  std::vector<std::string> args = {"kill"};
  if (all) args.push_back("--all");
  args.push_back(id);
  args.push_back(std::string(gocompat::SignalName(signal)));
  auto r = Run(args, false);
  // The merged output goes into the error text, since the exit status alone does not say why the
  // runtime refused.
  if (r.error) {
    return Fail("while stopping kata container: " + r.error->Text() +
                "\ncommand output: " + r.output);
  }
  return {};
}

Result<CrunState> Kata::State(const std::string& id) const {
  // Split, because ParseState expects nothing but the JSON document.
  auto r = Run({"state", id}, true);
  if (r.error) return Fail("while retrieving kata container state: " + r.error->Text());
  auto state = ParseState(r.output);
  if (!state) return Fail(Wrap("while decoding kata container state", state.error()));
  return state;
}

Result<std::string> Kata::Stats(const std::string& id) const {
  // The text is handed on as printed, without parsing, so standard error is kept out of it here
  // too.
  auto r = Run({"events", "--stats", id}, true);
  if (r.error) return Fail("while retrieving kata container stats: " + r.error->Text());
  return std::move(r.output);
}

Result<> Kata::Pause(const std::string& id) const {
  auto r = Run({"pause", id}, false);
  if (r.error) return Fail(*r.error);
  return {};
}

Result<> Kata::Resume(const std::string& id) const {
  auto r = Run({"resume", id}, false);
  if (r.error) return Fail(*r.error);
  return {};
}

Result<> Kata::Delete(const std::string& id) const {
  auto r = Run({"delete", id}, false);
  // Unlike start, pause and resume, a failed delete also returns what the runtime printed, on a
  // line after the status text.
  if (r.error) return Fail(r.error->Text() + "\ncommand output: " + r.output);
  return {};
}

}  // namespace ow::lib::ocirt
