/*
 * Builds paths under the state root and the home configuration directory, and creates either
 * directory on demand. Paths go through JoinParts, which drops empty parts before joining and
 * cleaning. Both Create methods return at once when stat succeeds on the path, and otherwise
 * report a failed mkdir as an error naming the path that failed.
 */
#include "pkg/config/directories.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/gocompat/gocompat.h"

namespace ow::config {

namespace {

std::string JoinParts(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    // A skipped empty part adds no slash, so an unset HOME gives a relative path instead of one
    // starting at "/".
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return joined;
  return lib::gocompat::CleanPath(joined);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Error MkdirError(const std::string& path, int err) {
  return Error("mkdir " + path + ": " + lib::gocompat::ErrnoText(err));
}

}  // namespace

std::string JoinPath(std::string_view a, std::string_view b) { return JoinParts({a, b}); }

std::string JoinPath(std::string_view a, std::string_view b, std::string_view c) {
  return JoinParts({a, b, c});
}

std::string OrbweaveDirectory::Path(std::string_view name) const { return JoinPath(root_, name); }

Result<> OrbweaveDirectory::Create() const {
  const std::string path = Path();
  if (Exists(path)) return {};
  if (::mkdir(path.c_str(), 0700) != 0) return Fail(MkdirError(path, errno));
  return {};
}

std::string OrbweaveHomeConfigDirectory::Path(std::string_view file) const {
  const char* home = std::getenv("HOME");
  return JoinPath(home != nullptr ? home : "", kHomeConfigSubdirectory, file);
}

Result<> OrbweaveHomeConfigDirectory::Create() const {
  const std::string path = Path();
  if (Exists(path)) return {};
  // Every missing level, outermost first, each with the same mode.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    // Starting at 1 steps over the leading slash: "/a/b" yields the prefixes "/a" and "/a/b".
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string prefix = path.substr(0, pos);
    struct stat st;
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Fail(MkdirError(prefix, ENOTDIR));
    }
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    // Saved because the stat below may overwrite errno before the error is built.
    const int err = errno;
    // Made by someone else meanwhile.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(MkdirError(prefix, err));
  }
  return {};
}

}  // namespace ow::config
