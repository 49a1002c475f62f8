// Files that must survive a crash whole: written to a temporary file in the
// same directory, flushed, given their mode and renamed over the target, the
// directory flushed after the rename. A reader (or the next start after a
// crash) sees the old contents or the new ones, never a mix; a failure leaves
// the target as it was and removes the temporary file. Without the flushes
// (`sync` false) that still holds for a crash of this process, not of the
// machine.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ow {

struct WriteFileOptions {
  // The mode of the file written.
  mode_t mode = 0600;
  // Take the file-creation mask off `mode`, as creating a file with open does.
  bool mode_less_umask = false;
  // When the target exists, it keeps its own mode instead.
  bool keep_existing_mode = false;
  // The temporary file is "<directory>/<prefix><16 hex digits>"; the default
  // prefix is "." + the target's name + ".tmp-".
  std::string_view temp_prefix = {};
  // Flush the file and the directory to disk, so that the write also outlives a
  // crash of the machine.
  bool sync = true;
};

// Replaces `path` with `data`. Errors name the step as the C library calls
// fail: "open <tmp>: <reason>", "write ...", "sync ...", "chmod ...",
// "close ...", "rename <tmp> <path>: ...", and "stat <path>: ..." or
// "open <path>: is a directory" for a target that cannot be replaced.
Result<> WriteFileAtomic(const std::string& path, std::string_view data,
                         const WriteFileOptions& options = {});

}  // namespace ow
