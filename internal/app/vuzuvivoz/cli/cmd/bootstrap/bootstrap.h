// The "bootstrap" command group: the agent's bootstrap information.
#pragma once

#include "internal/app/vuzuvivoz/cli/client/client.h"

// The command parser is needed only where commands are built.
namespace CLI {
class App;
}  // namespace CLI

namespace ow::cli::cmd::bootstrap {

CLI::App* GetCommand(CLI::App& parent, const client::Runner& run);

}  // namespace ow::cli::cmd::bootstrap
