// Adapters that turn plain functions into readers, writers and closers, and a
// reader that yields nothing until it is closed.
//
// The adapters add nothing: no buffering, no locking, no counting. Counts and
// errors of the wrapped function pass through unchanged, and the adapters are
// as thread-safe as the functions they wrap.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "internal/pkg/iofunc/io.h"
#include "lib/base/error.h"

namespace ow::iofunc {

using ReadFunc = std::function<IoResult(std::span<char>)>;
using WriteFunc = std::function<IoResult(std::span<const char>)>;
using CloseFunc = std::function<Result<>()>;

// A reader whose Read is `fn`.
std::unique_ptr<Reader> NewReader(ReadFunc fn);
// A writer whose Write is `fn`.
std::unique_ptr<Writer> NewWriter(WriteFunc fn);
// A closer whose Close is `fn`.
std::unique_ptr<Closer> NewCloser(CloseFunc fn);

// A reader whose reads wait until it is closed and then report 0 bytes and
// end of input, every time; the buffer is never touched. Close releases every
// waiting read and always succeeds, also when repeated. Reads may run on
// several threads at once and the close on another.
std::unique_ptr<ReadCloser> NewBlockingReadCloser();

}  // namespace ow::iofunc
