// Loop devices over a byte range of an image file: read-only, cleared by the kernel once their
// last user goes (autoclear), with the range's offset and size limit. Devices 0 to 255 are used.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"

namespace ow::ocibundle::tools {

// An attached device, held open by `fd` until the caller has mounted it.
struct Loop {
  std::string path;  // "/dev/loop%d"
  int number = -1;
  UniqueFd fd;
};

// Attaches `size` bytes at `offset` of the open image file `image_fd` (named `name` in errors).
// With `shared`, a device already mapping the same file range read-only is reused. A device
// taken by someone else between the search and the attach (EBUSY) is retried with the next free
// one. Errors read "failed to attach image <name>: <reason>".
Result<Loop> CreateLoop(int image_fd, const std::string& name, int64_t offset, int64_t size,
                        bool shared);

// Detaches loop device `number` if it is unused; a device in use is only marked to clear
// itself when released. A device that is not attached is no error.
Result<> DetachLoop(int number);

}  // namespace ow::ocibundle::tools
