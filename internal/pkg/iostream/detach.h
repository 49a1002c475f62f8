// A copy from a reader to a writer that stops when the reader yields a detach key sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ow::iostream {

// Reads up to `size` bytes into `buffer`: the count read, 0 at end of input, or the failure.
using ReadFunc = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;
// Writes `data`: the count written, or the failure.
using WriteFunc = std::function<Result<std::size_t>(std::string_view data)>;

// Kind of the failure CopyDetachable returns on detaching ("detached from container").
inline constexpr std::string_view kDetachError = "detach";
Error DetachError();

// Copies `src` to `dst` in reads of up to 32 KiB until end of input (success), a failure, or
// the detach keys, each arriving as a read of exactly that one byte (the DetachError; the
// matched bytes are not written). Empty keys mean ctrl-p, ctrl-q. `written` gets the count.
Result<> CopyDetachable(const WriteFunc& dst, const ReadFunc& src, std::string keys,
                        std::int64_t* written = nullptr);

}  // namespace ow::iostream
