// Who may use the administration channel: users whose sudo rules allow scp,
// with their home directories cached for the life of the process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/pkg/sshserver/process.h"
#include "lib/base/error.h"

namespace ow::sshserver {

// User name to home directory, for users who passed the sudo test. Read under
// the shared lock, written under the exclusive one; never emptied.
class UserCache {
 public:
  std::optional<std::string> Lookup(const std::string& user) const;
  void Store(const std::string& user, const std::string& home);

 private:
  mutable std::shared_mutex cacheLock_;
  std::map<std::string, std::string> users_;
};

// The process-wide cache shared by every connection.
UserCache& userCache();

// The home directory in the first line of a passwd entry ("name:x:0:0:gecos:home:shell"):
// exactly 7 fields, else "no valid user entry found: got %s".
Result<std::string> parseUserEntry(std::string_view output);

// The user's home directory from the system's user database.
Result<std::string> LookupHome(const std::string& user);

// What authorizedUser calls out to; replaced in tests.
struct UserLookup {
  std::function<Result<std::string>(const Command&)> run = runCommand;
  std::function<Result<std::string>(const std::string&)> home = LookupHome;
  std::function<pid_t()> parent_pid;  // the agent's parent when unset
};

// Admits `user` (and gives the home directory) when the node's sudo rules let
// the user run scp; with `mountns` both the sudo test and the user lookup run
// in the mount namespace of the agent's parent. Admitted users are cached and
// never tested again.
Result<std::string> authorizedUser(const std::string& user, bool mountns);
Result<std::string> authorizedUser(const std::string& user, bool mountns, UserCache& cache,
                                   const UserLookup& lookup);

}  // namespace ow::sshserver
