// Host file helpers every layer uses: the error of a failed file operation in Go's
// os.PathError form ("open /var/lib/x: no such file or directory"), whole-file reads, the mount
// table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace ow {

// Kinds that file-system errors carry, for matching through wrappers with Error::Is: a missing
// file (ENOENT), an existing one (EEXIST, ENOTEMPTY), a refusal (EACCES, EPERM).
inline constexpr std::string_view kErrNotExist = "fs.ErrNotExist";
inline constexpr std::string_view kErrExist = "fs.ErrExist";
inline constexpr std::string_view kErrPermission = "fs.ErrPermission";

// The errno value as an error: its Go text, and the kind of its category if any.
Error ErrnoError(int err);

// "<op> <path>: <cause>", wrapping `cause`.
Error PathError(std::string_view op, std::string_view path, Error cause);
// "<op> <path>: <errno text>", wrapping ErrnoError(err).
Error PathError(std::string_view op, std::string_view path, int err);

// The whole content of the file `path` (also /proc and /sys files, whose size says nothing).
// Errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// One line of /proc/<pid>/mountinfo, its paths unescaped.
struct MountInfo {
  std::string root;     // the mounted directory of its file system
  std::string point;    // where it is mounted
  std::string options;  // per-mount options
  std::string fstype;
  std::string source;
  std::string super_options;  // per-superblock options
  int id = 0;                 // the mount's own identifier
  int parent = 0;             // the identifier of the mount it lies on
  std::string device;         // "major:minor" of its file system
};

// Undoes the kernel's escaping of mount table fields: a backslash and three octal digits
// ("\040" for a space, "\134" for a backslash) stand for that byte; anything else is kept.
std::string UnescapeMountField(std::string_view field);

// The mounts listed in a mountinfo file, oldest first; nothing when it cannot be read.
std::vector<MountInfo> ReadMountInfo(const std::string& path = "/proc/self/mountinfo");

}  // namespace ow
