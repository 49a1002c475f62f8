// Changes to the host's file system, as bundle assembly makes them. Everything made here gets
// exactly the mode asked for (set with fchmod after creation), whatever the process umask is, so
// no task ever has to clear the process-wide mask.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ow::osfs {

// Creates the directory `path` with `mode` (an existing directory is kept, and its mode left
// alone). Errors read "mkdir <path>: <reason>".
Result<> MakeDir(const std::string& path, mode_t mode);
// The same with every missing parent, each made with `mode`.
Result<> MakeDirAll(const std::string& path, mode_t mode);
// Writes `data` to `path` (created or truncated) and sets `mode`. Errors read
// "open <path>: <reason>" or "write <path>: <reason>".
Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Creates `path` as a new empty file (failing when it exists) with `mode`.
Result<> CreateEmptyFile(const std::string& path, mode_t mode);

// Joins `path` to the directory `root` and follows symbolic links as if `root` were "/": the
// result never lies outside `root` (".." and absolute link targets stop at it). Missing
// elements are kept as they are. Fails only when links loop or nest too deep.
Result<std::string> SecureJoin(const std::string& root, const std::string& path);

// Removes `path` and everything below it that lies on the same file system as `path`: entries
// that are mount points (another device) are left alone, and then so is their parent. A missing
// path is no error.
Result<> RemoveAllOneFilesystem(const std::string& path);

// Lazily detaches the mount on `path`. Errors read "<reason>" as the kernel gives it.
Result<> LazyUnmount(const std::string& path);

// Whether `path` is itself a mount point (per /proc/self/mountinfo).
bool IsMountPoint(const std::string& path);

}  // namespace ow::osfs
