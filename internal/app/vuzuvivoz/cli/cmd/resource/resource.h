// The "resource" command group: the node's resources.
#pragma once

#include "internal/app/vuzuvivoz/cli/client/client.h"

// The command parser is needed only where commands are built.
namespace CLI {
class App;
}  // namespace CLI

namespace ow::cli::cmd::resource {

CLI::App* GetCommand(CLI::App& parent, const client::Runner& run);

}  // namespace ow::cli::cmd::resource
