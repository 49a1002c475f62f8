// Byte-stream interfaces shared by the agent's packages: readers, writers,
// closers and seekers over plain char buffers.
//
// A read or a write reports a count and, separately, an error, because a
// stream may hand over some bytes and fail in the same call. End of input is
// the error ErrEOF() (matched with IsEOF); it is not a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

#include "lib/base/error.h"

namespace ow::iofunc {

// Kind of the end-of-input error.
inline constexpr std::string_view kEOF = "io.EOF";

// The end-of-input error, text "EOF".
const Error& ErrEOF();
// True when `error` is, or wraps, the end-of-input error.
bool IsEOF(const Error& error);

// Outcome of one read or write: how many bytes moved, and the error if any.
struct IoResult {
  std::size_t n = 0;
  std::optional<Error> err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Places up to buf.size() bytes in `buf`; never reports more than that.
  virtual IoResult Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(std::span<const char> data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Result<> Close() = 0;
};

// Where a seek offset counts from.
enum class Whence { kStart = SEEK_SET, kCurrent = SEEK_CUR, kEnd = SEEK_END };

class Seeker {
 public:
  virtual ~Seeker() = default;
  // Moves the position and returns the new offset from the start.
  virtual Result<std::int64_t> Seek(std::int64_t offset, Whence whence) = 0;
};

class ReadCloser : public virtual Reader, public virtual Closer {};
class ReadSeeker : public virtual Reader, public virtual Seeker {};

}  // namespace ow::iofunc
