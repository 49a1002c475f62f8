// The "resource" command group: the node's resources.
#pragma once

#include <CLI/CLI.hpp>

#include "internal/app/vuzuvivoz/cli/client/client.h"

namespace ow::cli::cmd::resource {

CLI::App* GetCommand(CLI::App& parent, const client::Runner& run);

}  // namespace ow::cli::cmd::resource
