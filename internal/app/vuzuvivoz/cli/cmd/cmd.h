// The "service" command: the agent's operator client. Its before-hook connects to a running
// agent (mutual TLS when the agent's certificate files exist) and makes the service clients
// and the console formatter that the commands use; its after-hook closes the connection.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/app/vuzuvivoz/cli/cmd/command/command.h"
#include "lib/base/error.h"
#include "pkg/api/v1/clients.h"

namespace ow::cli::cmd {

// Writes a command's failure the way the program reports failures.
using Reporter = std::function<void(const std::string& text)>;

// Adds "service" with its groups to `app`. A chosen command runs between the hooks and then
// ends the process: status 0, or 1 after `report` got the failure.
command::Command GetVuzuvivozCommands(command::Command app, Reporter report);

Result<> rootPersistentPreRun(const std::string& address, const std::string& config_path,
                              const std::string& format);
// Mutual TLS from the agent configuration directory's files, or plaintext without a CA file.
Result<std::vector<api::v1::DialOption>> getClientCredentials();
void rootPersistentPostRun();

}  // namespace ow::cli::cmd
