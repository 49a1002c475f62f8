// Errors of host file operations, in the texts users and logs know:
// "open /var/lib/x: no such file or directory".
#pragma once

#include <string_view>

#include "lib/base/error.h"

namespace ow::osfs {

// Kinds that file-system errors carry, for matching through wrappers with
// Error::Is: a missing file (ENOENT), an existing one (EEXIST, ENOTEMPTY),
// a refusal (EACCES, EPERM), an already closed file, a malformed pattern.
inline constexpr std::string_view kErrNotExist = "fs.ErrNotExist";
inline constexpr std::string_view kErrExist = "fs.ErrExist";
inline constexpr std::string_view kErrPermission = "fs.ErrPermission";
inline constexpr std::string_view kErrClosed = "fs.ErrClosed";
inline constexpr std::string_view kErrBadPattern = "filepath.ErrBadPattern";

// The errno value as an error: its text, and the kind of its category if any.
Error ErrnoError(int err);

// "<op> <path>: <cause>", wrapping `cause`.
Error PathError(std::string_view op, std::string_view path, Error cause);
Error PathError(std::string_view op, std::string_view path, int err);

// "<op> <from> <to>: <errno text>", for operations on two paths (rename, link).
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err);

// The error of using a closed file: "file already closed".
Error ErrClosed();

// True for a missing file, through any wrappers.
inline bool IsNotExist(const Error& e) { return e.Is(kErrNotExist); }

}  // namespace ow::osfs
