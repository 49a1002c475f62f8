// The MPI launchers of the first rank: OpenMPI's and MPICH's mpirun, and the PMIx daemon with
// prun and pterm. Each names the remote-shell agent so that its remote starts go through the
// gossip group.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cmd/rankrelay/relay.h"
#include "lib/base/process.h"
#include "lib/base/thread.h"

namespace ow::rankrelay {

namespace {

// Found on the relay's own search path, with the relay's environment.
Result<Process> StartProgram(const std::string& name, std::vector<std::string> args, Stdio in,
                             Stdio out, Stdio err) {
  // An unset PATH and an empty one fail alike, before any lookup.
  const char* path = std::getenv("PATH");
  if (path == nullptr || *path == '\0') {
    return Fail("exec: \"" + name + "\": executable file not found in $PATH");
  }
  auto found = LookPath(name, path);
  if (!found) return std::unexpected(std::move(found.error()));
  Command command;
  command.path = *found;
  // The plain name becomes the program's first argument, not the path it was found at.
  args.insert(args.begin(), name);
  command.argv = std::move(args);
  command.env = InheritedEnvironment();
  command.in = in;
  command.out = out;
  command.err = err;
  return Process::Start(command);
}

// Turns any end but success into an error that carries the status text, such as "exit status 3".
Result<> WaitFor(Process& process) {
  auto status = process.Wait(*Context::Background());
  if (!status) return std::unexpected(std::move(status.error()));
  if (!status->Success()) return Fail(status->Text());
  return {};
}

Result<> Run(const std::string& name, std::vector<std::string> args, Stdio in, Stdio out,
             Stdio err) {
  auto process = StartProgram(name, std::move(args), in, out, err);
  if (!process) return std::unexpected(std::move(process.error()));
  return WaitFor(*process);
}

// The relay's own standard streams.
Result<> RunJoined(const std::string& name, std::vector<std::string> args) {
  return Run(name, std::move(args), Stdio::Fd(0), Stdio::Fd(1), Stdio::Fd(2));
}

// launch holds the host list first, then the program with its arguments; an empty launch gives an
// empty command. From here on the name Command means this function, so StartProgram, which needs
// the process type of that name, has to stay above it.
std::vector<std::string> Command(const std::vector<std::string>& launch) {
  return std::vector<std::string>(launch.begin() + (launch.empty() ? 0 : 1), launch.end());
}

std::string HostList(const std::vector<std::string>& launch) {
  return launch.empty() ? "" : launch[0];
}

void Append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// Reads and drops what the daemon still writes, so that it never waits on a full pipe.
void Drain(UniqueFd fd) {
  // The thread owns the descriptor and ends when the pipe is closed at the other end or a read
  // fails for good.
  StartDetached(
      [fd = std::move(fd)] {
        char buf[65536];
        for (;;) {
          ssize_t n = ::read(fd.Get(), buf, sizeof(buf));
          if (n == 0 || (n < 0 && errno != EINTR)) return;
        }
      },
      [](const Error& why) { LogLine("the daemon's output is not read: " + why.Text()); });
}

constexpr std::size_t kMaxLine = 64 * 1024;

}  // namespace

bool RunAsRoot() { return ::geteuid() == 0; }

// Names match exactly: "OMPI" in capitals or an empty name falls through to the PMIx launcher.
Launcher ChooseLauncher(std::string_view mpi_implementation) {
  if (mpi_implementation == "ompi" || mpi_implementation == "openmpi") return OmpiRunWrapper;
  if (mpi_implementation == "mpich") return MpichWrapper;
  return PmixWrapper;
}

Result<> OmpiRunWrapper(const mpi::Environment& env, const std::vector<std::string>& launch) {
  std::vector<std::string> args = {"-H",
                                   HostList(launch),
                                   "--mca",
                                   "plm_rsh_agent",
                                   std::string(kRshWrapper),
                                   "-np",
                                   std::to_string(env.TotalSlots)};
  // mpirun reads its own options only up to the program name, so the flag has to go in before the
  // command. As root, with 4 slots and ./app -x, the list ends in -np 4 --allow-run-as-root ./app
  // -x.
  if (RunAsRoot()) args.push_back("--allow-run-as-root");
  Append(args, Command(launch));
  return RunJoined("mpirun", std::move(args));
}

Result<> MpichWrapper(const mpi::Environment& env, const std::vector<std::string>& launch) {
  std::vector<std::string> args = {"-hosts",
                                   HostList(launch),
                                   "-launcher-exec",
                                   std::string(kRshWrapper),
                                   "-np",
                                   std::to_string(env.TotalSlots)};
  Append(args, Command(launch));
  return RunJoined("mpirun", std::move(args));
}

Result<> PmixWrapper(const mpi::Environment& env, const std::vector<std::string>& launch) {
  // Checked before anything starts, so no daemon is left behind when only the host list is there.
  if (launch.size() < 2) return Fail("require compute argument");
  const bool root = RunAsRoot();
  std::vector<std::string> prte_args = {"-H", HostList(launch), "--mca", "plm_rsh_agent",
                                        std::string(kRshWrapper)};
  if (root) prte_args.push_back("--allow-run-as-root");
  auto prte =
      StartProgram("prte", std::move(prte_args), Stdio::Null(), Stdio::Pipe(), Stdio::Fd(2));
  if (!prte) return std::unexpected(std::move(prte.error()));
  UniqueFd out = std::move(prte->Stdout());

  std::string pending;
  char buf[8192];
  bool reading = true;
  while (reading) {
    ssize_t n = ::read(out.Get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // The output ended without a ready line; WaitFor below then reports how the daemon ended.
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // A read can end inside a line, so only complete lines are taken and the rest waits in
    // pending: "DVM re" and "ady" in two reads still make one line. Once reading is false, lines
    // left in the same block are dropped.
    for (std::size_t nl; reading && (nl = pending.find('\n', start)) != std::string::npos;) {
      std::string line = pending.substr(start, nl - start);
      start = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The whole line has to match: a trailing blank makes it another line, while a carriage
      // return was removed above.
      if (line == "DVM ready") {
        // From here on the daemon's output is only drained.
        Drain(std::move(out));
        // out has been moved away, so the loop must not read it again. prun runs the job to its
        // end, then pterm stops the daemon, whose end WaitFor below waits for.
        reading = false;
        std::vector<std::string> prun_args = {"-np", std::to_string(env.TotalSlots)};
        if (root) prun_args.push_back("--allow-run-as-root");
        Append(prun_args, Command(launch));
        if (auto ok = Run("prun", std::move(prun_args), Stdio::Null(), Stdio::Fd(1), Stdio::Fd(2));
            !ok) {
          LogLine(ok.error().Text());
          Exit(1);
        }
        if (auto ok = Run("pterm", {}, Stdio::Null(), Stdio::Null(), Stdio::Null()); !ok) {
          LogLine(ok.error().Text());
          Exit(1);
        }
      } else if (line.size() >= kMarker.size() && line.starts_with(kMarker)) {
        // The split took the newline off, so it goes back on before the copy.
        line += '\n';
        [[maybe_unused]] ssize_t w = ::write(1, line.data(), line.size());
      }
    }
    pending.erase(0, start);
    // Counts only the unfinished line: 65536 bytes still pass, 65537 do not. The daemon runs on,
    // and WaitFor waits for its end.
    if (reading && pending.size() > kMaxLine) {
      // A line past the reader's limit: give up on the output, but keep the pipe flowing.
      Drain(std::move(out));
      reading = false;
    }
  }
  return WaitFor(*prte);
}

}  // namespace ow::rankrelay
