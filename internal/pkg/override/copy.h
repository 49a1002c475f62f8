// The plain copy the image pullers use: streams from a reader to a writer,
// through an in-kernel copy when both sides are files, or only through a
// read and write loop of 32 KiB when "override.default.copy" is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/base/error.h"

namespace ow::override {

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to buf.size() bytes; 0 at the end of the stream.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // The descriptor behind the stream, or -1 when there is none.
  virtual int Fd() const { return -1; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // How many bytes of `buf` were taken.
  virtual Result<std::size_t> Write(std::span<const char> buf) = 0;
  virtual int Fd() const { return -1; }
};

// A descriptor owned by the caller.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> Read(std::span<char> buf) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<std::size_t> Write(std::span<const char> buf) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

// Copies `src` to its end into `dst`; the number of bytes written. A write that
// takes fewer bytes than it was handed fails with "short write".
Result<std::int64_t> Copy(Writer& dst, Reader& src);

}  // namespace ow::override
