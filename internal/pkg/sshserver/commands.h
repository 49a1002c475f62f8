// The administration commands and the session handler that runs them.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/sshserver/session.h"
#include "lib/base/error.h"

namespace ow::sshserver {

// One entry of the command table: an argument test run before anything else
// (may be empty) and a built-in action (empty for scp, which runs the program).
struct command {
  std::function<Result<void>(Session&)> internalFn;
  std::function<Result<void>(Session&)> checkArgsFn;
};

// First word of a command line to its command; made once, never changed.
const std::map<std::string, command, std::less<>>& permittedCommands();
const command* getPermittedCommand(std::string_view name);

// Runs the session's command line, or refuses a shell or a subsystem; every
// failure reaches the client as one line on standard error and exit status 1.
void sessionHandler(Session& session);
// Looks the command up, tests its arguments and runs it; logs the request.
Result<void> commandWrapper(Session& session);
// Ends the session with `message` (a newline added when missing) on standard
// error and exit status 1.
void sessionErrorf(Session& session, std::string message);

// "getif": the name of the interface whose global unicast network holds the
// argument (an IP address or a host name).
Result<void> getInterface(Session& session);

// What "invalidate-image-registry" calls: the OCI image library's drop of its
// cached registries configuration, installed by the image service.
void SetRegistriesCacheInvalidator(std::function<void()> invalidate);

}  // namespace ow::sshserver
