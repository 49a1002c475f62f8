/*
 * Moves a stream from a reader to a writer and counts the bytes. Copy first lets the kernel move
 * data between the two descriptors, unless the configuration turns this off. When the kernel can't
 * serve the pair, its running count goes to Loop, which carries on through a buffer. FdReader and
 * FdWriter retry interrupted calls themselves, so Loop has no such case to handle.
 */
#include "internal/pkg/override/copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/gocompat/gocompat.h"
#include "pkg/config/config.h"

namespace ow::override {
namespace {

constexpr std::size_t kBufferSize = 32 * 1024;

bool IsRegular(int fd) {
  struct stat st {};
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// `done` is what was copied before, so the result covers both stages: 1000 bytes moved by the
// kernel and 500 here return 1500.
Result<std::int64_t> Loop(Writer& dst, Reader& src, std::int64_t done) {
  std::vector<char> buf(kBufferSize);
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return Fail(std::move(n.error()));
    if (*n == 0) return done;
    auto w = dst.Write(std::span<const char>(buf.data(), *n));
    if (!w) return Fail(std::move(w.error()));
    done += static_cast<std::int64_t>(*w);
    if (*w != *n) return Fail("short write");
  }
}

}  // namespace

Result<std::size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail("read: " + lib::gocompat::ErrnoText(errno));
  }
}

Result<std::size_t> FdWriter::Write(std::span<const char> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::write(fd_, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("write: " + lib::gocompat::ErrnoText(errno));
    }
    // Leaves a count below buf.size(), which Loop turns into "short write".
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::int64_t> Copy(Writer& dst, Reader& src) {
  std::int64_t done = 0;
  if (!config::GetOverrideDefaultCopy() && IsRegular(src.Fd()) && dst.Fd() >= 0) {
    for (;;) {
      // Null offsets make the kernel use and advance the descriptors' own positions, so Loop can
      // continue at the next byte. One call asks for at most 1 GiB.
      const ssize_t n = ::copy_file_range(src.Fd(), nullptr, dst.Fd(), nullptr, 1 << 30, 0);
      if (n > 0) {
        done += n;
        continue;
      }
      if (n == 0) return done;
      if (errno == EINTR) continue;
      // Not offered between these two files: the loop takes over where it stopped.
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
          errno == EBADF) {
        break;
      }
      return Fail("copy_file_range: " + lib::gocompat::ErrnoText(errno));
    }
  }
  return Loop(dst, src, done);
}

}  // namespace ow::override
