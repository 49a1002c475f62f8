// The "container" command group: create, run, start, stop, delete, list and inspect
// containers, attach to them, run commands in them, read their logs and forward ports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/app/vuzuvivoz/cli/client/client.h"
#include "internal/app/vuzuvivoz/cli/cmd/command/command.h"

namespace ow::cli::cmd::container {

namespace gen = client::gen;

command::Command GetCommand(command::Command parent, const client::Runner& run);

// "host:container/protocol" as a port mapping; numbers kept to their low 32 bits, a protocol
// other than "tcp" or "udp" unspecified.
Result<gen::PortMapping> ParsePortMapping(const std::string& text);

// The Linux number of a signal name ("SIGTERM"); exact spelling only.
Result<std::uint32_t> SignalNumber(const std::string& name);

// The create request of create and run: the spec file's bytes, and one "eth0" interface when a
// network configuration file is given.
Result<gen::ContainerCreateRequest> BuildCreateRequest(const std::string& image_path,
                                                       const std::string& lease_id,
                                                       const std::string& spec,
                                                       const std::string& network_config,
                                                       const std::string& network_port, bool vm);

Result<> runAttach(const std::string& id, bool no_stdin);
// Returns only when the stream cannot be opened or its first message not sent; otherwise it
// ends the process with the command's exit code.
Result<> runExec(const std::string& id, bool tty, const std::vector<std::string>& args);
Result<> runLog(const std::string& id, std::int64_t lines, bool follow);
Result<> runPortForward(const std::string& id, const std::string& pf);

}  // namespace ow::cli::cmd::container
