// Files of an image that the agent reads itself (its /etc/passwd, its /etc/group): an image is
// outside input, so such a file is found inside the image's root, opened without following a
// link and without waiting for the other end of a FIFO, taken only when it is a regular file,
// and read only up to a bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "lib/base/error.h"

namespace ow::ocibundle::injector {

// The most the agent reads of one such file: far above any real passwd or group file.
inline constexpr std::size_t kMaxImageFile = 8 << 20;

// The content of `name` resolved inside the directory `root` (links followed without ever
// leaving it); nullopt when it does not resolve or does not exist. Anything but a regular file
// fails with "open <path>: <kind>, not a regular file", a file larger than `limit` with
// "read <path>: larger than <limit> bytes", before any of its bytes is read.
Result<std::optional<std::string>> ReadImageFile(const std::string& root, const std::string& name,
                                                 std::size_t limit = kMaxImageFile);

}  // namespace ow::ocibundle::injector
