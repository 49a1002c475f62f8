/*
 * Reads a file from an image's root into memory without trusting its path, type or size.
 * ReadImageFile resolves the name, has OpenPath take a handle that cannot read, and checks type
 * and size on that handle. Only then does it open the same file for reading and pass it to
 * ReadBounded. A missing file gives nullopt, so callers can tell it from a failure.
 */
#include "internal/pkg/ocibundle/injector/image_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/pkg/osfs/host.h"
#include "lib/base/fs.h"
#include "lib/base/unique_fd.h"
#include "lib/gocompat/gocompat.h"

namespace ow::ocibundle::injector {

namespace gocompat = ow::lib::gocompat;

namespace {

std::string Kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "no file";
}

// `rel` below the open directory `root_fd`, as a handle that only names it: no device is
// opened and no FIFO waited on. The path was resolved already, so any link on the way is
// refused, and nothing resolves outside the root.
// The errno of the failure is left in errno.
UniqueFd OpenPath(int root_fd, const std::string& rel) {
  open_how how{};
  // With O_PATH and O_NOFOLLOW together, a link as the last component yields a handle to the link
  // itself; the regular-file check in ReadImageFile then refuses it.
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof(how));
  return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

Result<std::string> ReadBounded(int fd, const std::string& path, std::size_t limit) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) return content;
    // Checked before appending, so the content never exceeds the limit, even if the file grew
    // after its size was taken. With a limit of 8388608, exactly that many bytes pass and one more
    // fails.
    if (content.size() + static_cast<std::size_t>(n) > limit) {
      return Fail("read " + path + ": larger than " + std::to_string(limit) + " bytes");
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<std::optional<std::string>> ReadImageFile(const std::string& root, const std::string& name,
                                                 std::size_t limit) {
  auto resolved = osfs::SecureJoin(root, name);
  if (!resolved) return std::nullopt;
  const std::string clean_root = gocompat::CleanPath(root);
  // Turns the resolved path into one relative to the root: with root "/b/rootfs",
  // "/b/rootfs/etc/passwd" becomes "/etc/passwd" and then "etc/passwd". The min keeps substr from
  // throwing on a shorter path.
  std::string rel = resolved->substr(std::min(clean_root.size(), resolved->size()));
  rel.erase(0, rel.find_first_not_of('/'));
  // The root itself was named; openat2 refuses an empty path, and "." ends in the directory
  // refusal below.
  if (rel.empty()) rel = ".";

  UniqueFd root_fd(::open(clean_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return Fail(PathError("open", clean_root, errno));
  UniqueFd handle = OpenPath(root_fd.Get(), rel);
  if (!handle) {
    // Only these two mean the file is absent; a missing root directory has already failed above.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return Fail(PathError("open", *resolved, errno));
  }
  struct stat st {};
  if (::fstat(handle.Get(), &st) != 0) return Fail(PathError("stat", *resolved, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail("open " + *resolved + ": " + Kind(st.st_mode) + ", not a regular file");
  }
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return Fail("read " + *resolved + ": larger than " + std::to_string(limit) + " bytes");
  }
  // Reopened for reading through the handle itself, so it is the file just looked at.
  const std::string self = "/proc/self/fd/" + std::to_string(handle.Get());
  // O_NONBLOCK keeps the open from waiting and O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  UniqueFd fd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", *resolved, errno));
  struct stat again {};
  if (::fstat(fd.Get(), &again) != 0) return Fail(PathError("stat", *resolved, errno));
  // Inode and device number together identify a file, so both must match the first look.
  if (!S_ISREG(again.st_mode) || again.st_ino != st.st_ino || again.st_dev != st.st_dev) {
    return Fail("open " + *resolved + ": " + Kind(again.st_mode) + ", not a regular file");
  }
  auto content = ReadBounded(fd.Get(), *resolved, limit);
  if (!content) return std::unexpected(std::move(content.error()));
  return std::optional<std::string>(std::move(*content));
}

}  // namespace ow::ocibundle::injector
