// The "bootstrap" command group: the agent's bootstrap information.
#pragma once

#include "internal/app/vuzuvivoz/cli/client/client.h"
#include "internal/app/vuzuvivoz/cli/cmd/command/command.h"

namespace ow::cli::cmd::bootstrap {

command::Command GetCommand(command::Command parent, const client::Runner& run);

}  // namespace ow::cli::cmd::bootstrap
