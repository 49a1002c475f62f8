// The "image" command group: pull, list, describe and remove images of the agent's store.
#pragma once

#include <istream>
#include <string>

#include "internal/app/vuzuvivoz/cli/client/client.h"

// The command parser is needed only where commands are built.
namespace CLI {
class App;
}  // namespace CLI

namespace ow::cli::cmd::image {

CLI::App* GetCommand(CLI::App& parent, const client::Runner& run);

// The password of "--password": the text itself, or for "-" the first line of `in` without its
// line end.
Result<std::string> ReadPassword(const std::string& flag, std::istream& in);

}  // namespace ow::cli::cmd::image
