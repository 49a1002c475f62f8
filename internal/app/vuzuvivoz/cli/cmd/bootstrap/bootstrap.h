// The "bootstrap" command group: the agent's bootstrap information.
#pragma once

#include <CLI/CLI.hpp>

#include "internal/app/vuzuvivoz/cli/client/client.h"

namespace ow::cli::cmd::bootstrap {

CLI::App* GetCommand(CLI::App& parent, const client::Runner& run);

}  // namespace ow::cli::cmd::bootstrap
