// Errors of host file operations, in the texts users and logs know:
// "open /var/lib/x: no such file or directory".
#pragma once

#include <string_view>

#include "lib/base/error.h"
#include "lib/base/fs.h"

namespace ow::osfs {

// Kinds that file-system errors carry, for matching through wrappers with
// Error::Is: those of lib/base (a missing file, an existing one, a refusal), an
// already closed file, a malformed pattern.
using ow::kErrExist;
using ow::kErrNotExist;
using ow::kErrPermission;
inline constexpr std::string_view kErrClosed = "fs.ErrClosed";
inline constexpr std::string_view kErrBadPattern = "filepath.ErrBadPattern";

// The errno value as an error; "<op> <path>: <cause>" (lib/base).
using ow::ErrnoError;
using ow::PathError;

// "<op> <from> <to>: <errno text>", for operations on two paths (rename, link).
Error LinkError(std::string_view op, std::string_view from, std::string_view to, int err);

// The error of using a closed file: "file already closed".
Error ErrClosed();

// True for a missing file, through any wrappers.
inline bool IsNotExist(const Error& e) { return e.Is(kErrNotExist); }

}  // namespace ow::osfs
