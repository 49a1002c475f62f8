// Positioning a stream at the start of its last lines (the tail of a log).
#pragma once

#include <cstdint>

#include "internal/pkg/iofunc/io.h"
#include "lib/base/error.h"

namespace ow::file {

// Moves `r` to the start of its last `n` lines. Lines end with '\n'; a final
// newline ends the last line rather than opening an empty one. A stream of n
// lines or fewer, and n == 0, are positioned at 0. The stream is searched
// backwards from its end in 4096-byte blocks, each byte looked at once, so the
// cost follows the size of the tail, not of the stream. After an error the
// position is unspecified.
Result<> FindLastNLines(iofunc::ReadSeeker& r, std::uint32_t n);

}  // namespace ow::file
