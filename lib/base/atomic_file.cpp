/*
 * Replaces a file through a temporary one in the same directory. The target is examined first,
 * which settles the mode and turns directories away before anything is created. From the moment
 * the temporary file exists, a rollback guard is armed to unlink it on an early return, and it is
 * disarmed once the rename has succeeded. Each system call that fails becomes an error naming the
 * step and the path.
 */
#include "lib/base/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "lib/gocompat/text/text.h"
#include "lib/base/hex.h"
#include "lib/base/rollback.h"
#include "lib/base/unique_fd.h"

namespace ow {

using lib::gocompat::ErrnoText;
namespace {

std::unexpected<Error> PathFail(std::string_view op, std::string_view path, int err) {
  return Fail(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err));
}

// 16 hex digits, different for every call; O_EXCL catches the rare repeat.
std::string UniqueSuffix() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t x = 0;
  // GRND_NONBLOCK makes the call fail instead of waiting while the kernel's random pool is not
  // ready; the clock mixed with the process id then stands in.
  if (::getrandom(&x, sizeof x, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof x)) {
    x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 40);
  }
  // The step is odd, so the counter repeats only after 2^64 calls, and two threads that read the
  // same clock value still get different suffixes.
  x += counter.fetch_add(0x9E3779B97F4A7C15ULL, std::memory_order_relaxed);
  unsigned char bytes[sizeof x];
  std::memcpy(bytes, &x, sizeof x);
  return HexEncode(bytes);
}

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<> WriteFileAtomic(const std::string& path, std::string_view data,
                         const WriteFileOptions& options) {
  // "state" gives the directory ".", "/state" gives "/", and "/a/b" gives "/a". Staying in the
  // target's directory matters because rename does not work across file systems.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

  mode_t mode = options.mode;
  // Creating the file already applies the mask, so the exact mode needs an fchmod afterwards,
  // while a masked one needs nothing more.
  bool chmod = !options.mode_less_umask;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) return PathFail("open", path, EISDIR);
    if (options.keep_existing_mode) {
      mode = old.st_mode & 07777;
      chmod = true;
    }
  } else if (errno != ENOENT) {
    return PathFail("stat", path, errno);
  }

  const std::string prefix =
      options.temp_prefix.empty() ? "." + name + ".tmp-" : std::string(options.temp_prefix);
  std::string tmp;
  UniqueFd file;
  // Only a name already taken is tried again, with a new suffix and at most 101 tries in all;
  // other failures return at once.
  for (int attempt = 0; !file; ++attempt) {
    tmp = dir + "/" + prefix + UniqueSuffix();
    file.Reset(OpenRetrying(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode));
    if (!file && (errno != EEXIST || attempt >= 100)) return PathFail("open", tmp, errno);
  }
  // Armed only after the exclusive create, so it cannot unlink a file that this call did not make.
  Rollback remove_tmp;
  remove_tmp.Add("remove temporary file", [&] { ::unlink(tmp.c_str()); });

  // A write may take only part of the data, so each round goes on from `done`. Empty data skips
  // the loop and leaves an empty file.
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(file.Get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathFail("write", tmp, errno);
    if (n == 0) return Fail("write " + tmp + ": short write");
    done += static_cast<std::size_t>(n);
  }
  if (chmod && ::fchmod(file.Get(), mode) != 0) return PathFail("chmod", tmp, errno);
  if (options.sync && ::fsync(file.Get()) != 0) return PathFail("sync", tmp, errno);
  // Some file systems report a failed write only at close, so this is checked while the target is
  // still untouched.
  if (int err = file.Close(); err != 0) return PathFail("close", tmp, err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail("rename " + tmp + " " + path + ": " + ErrnoText(errno));
  }
  remove_tmp.Commit();
  if (!options.sync) return {};

  // The rename itself must reach the disk too.
  UniqueFd dir_fd(OpenRetrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return PathFail("open", dir, errno);
  if (::fsync(dir_fd.Get()) != 0) return PathFail("sync", dir, errno);
  return {};
}

}  // namespace ow
