// The "lease" command group: grant, list, revoke and show leases.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/app/vuzuvivoz/cli/client/client.h"
#include "internal/app/vuzuvivoz/cli/cmd/command/command.h"

namespace ow::cli::cmd::lease {

command::Command GetCommand(command::Command parent, const client::Runner& run);

// The grant request the flags describe (ttl in minutes, memory in megabytes), or the refusal.
Result<client::gen::LeaseGrantRequest> BuildGrantRequest(std::int64_t cpus, std::int64_t memory,
                                                         std::int64_t ttl,
                                                         const std::vector<std::string>& devices,
                                                         bool dry_run, bool group,
                                                         const std::string& group_id);

}  // namespace ow::cli::cmd::lease
