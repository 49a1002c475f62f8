// User specs ("user", "uid", "user:group", "uid:gid") resolved against an image's passwd and
// group files, the way container runtimes read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace ow::ocibundle::injector {

struct PasswdEntry {
  std::string name, password;
  int64_t uid = 0, gid = 0;
  std::string gecos, home, shell;
};

struct GroupEntry {
  std::string name, password;
  int64_t gid = 0;
  std::vector<std::string> members;
};

std::vector<PasswdEntry> ParsePasswd(std::string_view content);
std::vector<GroupEntry> ParseGroup(std::string_view content);

struct ExecUser {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> sgids;
};

// Resolves `spec` against the contents of a passwd and a group file (nullopt for a file that is
// absent, which simply has no entries). Errors: "unable to find user %s: no matching entries in
// passwd file", "unable to find group %s: no matching entries in group file", "uids and gids must
// be in range 0-2147483647".
Result<ExecUser> ResolveUserSpec(std::string_view spec, const std::optional<std::string>& passwd,
                                 const std::optional<std::string>& group);

}  // namespace ow::ocibundle::injector
