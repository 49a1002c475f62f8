// The two roles of rankrelay and what they share: the relay server (started as "rankrelay")
// and the remote-shell agent (started as "rsh-wrapper").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/mpi/chan.h"
#include "internal/pkg/mpi/environment.h"
#include "lib/base/error.h"

namespace ow::rankrelay {

// The announcement marker: 14 characters and one blank.
inline constexpr std::string_view kMarker = "_ORBWEAVE_MPI_ ";
// Where the launchers find the remote-shell agent inside the container.
inline constexpr std::string_view kRshWrapper = "/ow-wrapper/rsh-wrapper";

// One line on standard error: local date and time ("2006/01/02 15:04:05"), a blank, `text`.
void LogLine(std::string_view text);
// The empty announcement line on standard output, `error` logged, status 1.
[[noreturn]] void Fatal(const Error& error);
// Ends the process at once with `status`, flushing nothing but what was written already.
[[noreturn]] void Exit(int status);

// A fresh gossip key: 32 lower-case hexadecimal characters (MD5 of 32 random bytes).
Result<std::string> GetRandomKey();

// Remote-shell agent and local request socket.
// "@rankrelay-<inode of this process's mount namespace>".
Result<std::string> GetAbstractSocket();
// The arguments after the ssh-style options of `args` (args[0] the program path).
Result<std::vector<std::string>> ParseRshOptions(const std::vector<std::string>& args);
Result<> RshWrapper(const mpi::Environment& env, const std::vector<std::string>& args);

// The bytes of a request from the local socket: a record of words, the host first.
Result<std::vector<std::string>> ParseRequest(std::span<const std::uint8_t> data);
// A request: host first, then the command words. Empty: the local service stopped.
using Request = std::optional<std::vector<std::string>>;
using RequestChan = mpi::Chan<Request>;
// Listens on the socket and hands every request of a peer of this mount namespace to the queue
// (no buffer). A peer of another namespace is closed as soon as it is accepted; a few requests
// are read at once, each within 10 s of its turn and up to 1 MiB; refusals are logged. Running
// short of descriptors or memory pauses accepting; only a lasting accept failure posts the
// empty entry.
Result<std::shared_ptr<RequestChan>> HandleRshWrapperClients();

// Launchers: each runs its program to the end; `launch` is the host list, then the job command.
bool RunAsRoot();
using Launcher = Result<> (*)(const mpi::Environment& env, const std::vector<std::string>& launch);
Result<> OmpiRunWrapper(const mpi::Environment& env, const std::vector<std::string>& launch);
Result<> MpichWrapper(const mpi::Environment& env, const std::vector<std::string>& launch);
Result<> PmixWrapper(const mpi::Environment& env, const std::vector<std::string>& launch);
Launcher ChooseLauncher(std::string_view mpi_implementation);

// The relay server; returns when its loop ends.
Result<> StartServer(mpi::Environment& env, const std::vector<std::string>& args);

}  // namespace ow::rankrelay
