// The "image" command group: pull, list, describe and remove images of the agent's store.
#pragma once

#include <istream>
#include <string>

#include "internal/app/vuzuvivoz/cli/client/client.h"
#include "internal/app/vuzuvivoz/cli/cmd/command/command.h"

namespace ow::cli::cmd::image {

command::Command GetCommand(command::Command parent, const client::Runner& run);

// The password of "--password": the text itself, or for "-" the first line of `in` without its
// line end.
Result<std::string> ReadPassword(const std::string& flag, std::istream& in);

}  // namespace ow::cli::cmd::image
