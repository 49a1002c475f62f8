/*
 * Makes directories and files with an exact mode, resolves paths below a root directory, and
 * removes trees without crossing mounts. Creation takes two steps: the entry is made with
 * owner-only permissions, then fchmod on an open descriptor sets the wanted mode, which the umask
 * does not affect. Removal reads the mount table once and walks the tree through directory
 * descriptors, handing the table and the first errno down the recursion.
 */
#include "internal/pkg/osfs/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "lib/base/fs.h"
#include "lib/base/unique_fd.h"
#include "lib/gocompat/gocompat.h"

namespace ow::osfs {

namespace gocompat = ow::lib::gocompat;
namespace {

// Sets the mode of the directory `path`, which we have just made.
Result<> ChmodDir(const std::string& path, mode_t mode) {
  // With O_NOFOLLOW and O_DIRECTORY the open fails if the name has meanwhile become a link or a
  // plain file, so fchmod does not act on a link's target.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", path, errno));
  if (::fchmod(fd.Get(), mode) != 0) return Fail(PathError("chmod", path, errno));
  return {};
}

std::set<std::string> MountPoints() {
  std::set<std::string> points;
  for (auto& m : ReadMountInfo()) points.insert(std::move(m.point));
  return points;
}

// Removes the entries of the open directory `dir` (at `path`); false when something had to stay.
bool RemoveBelow(int dir, const std::string& path, dev_t dev, const std::set<std::string>& mounts,
                 int& first_error) {
  // closedir closes the descriptor its stream was made from, so the stream gets a duplicate and
  // `dir` stays usable for the fstatat, openat and unlinkat calls below.
  int fd = ::dup(dir);
  if (fd < 0) {
    if (first_error == 0) first_error = errno;
    return false;
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    if (first_error == 0) first_error = errno;
    ::close(fd);
    return false;
  }
  // The listing is read to its end before anything is removed, so removals cannot disturb readdir,
  // and no stream stays open during the recursion.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  bool all = true;
  for (const auto& name : names) {
    const std::string child = path + "/" + name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      if (first_error == 0) first_error = errno;
      all = false;
      continue;
    }
    // A different st_dev reveals a mount of another file system. A bind mount from the same one
    // has an equal st_dev and is found only by its path in the table. Neither case sets
    // first_error, which lets the caller tell a mount from a failed call.
    if (st.st_dev != dev || mounts.contains(child)) {
      all = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        if (first_error == 0) first_error = errno;
        all = false;
        continue;
      }
      // A subdirectory that kept something cannot be removed, but its siblings are still tried.
      if (!RemoveBelow(sub.Get(), child, dev, mounts, first_error)) {
        all = false;
        continue;
      }
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        if (first_error == 0) first_error = errno;
        all = false;
      }
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      if (first_error == 0) first_error = errno;
      all = false;
    }
  }
  return all;
}

}  // namespace

Result<> MakeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    struct stat st {};
    // EEXIST is also given for a plain file or a dangling link, so stat decides. It follows links,
    // so a link to a directory is accepted too. The errno of mkdir is saved first because stat may
    // overwrite it.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return ChmodDir(path, mode);
}

Result<> MakeDirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    // Skips repeated separators: for "/a//b" slash is 3 and end is 1, so the parent is "/a". For
    // "//a" nothing but separators is left and there is no parent to make.
    std::size_t end = path.find_last_not_of('/', slash);
    if (end != std::string::npos) {
      if (auto r = MakeDirAll(path.substr(0, end + 1), mode); !r) return r;
    }
  }
  return MakeDir(path, mode);
}

Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  // The mode 0600 counts only for a new file; an existing one is truncated and gets its mode from
  // fchmod. A link as the last element is refused.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Fail(PathError("open", path, errno));
  if (::fchmod(fd.Get(), mode) != 0) return Fail(PathError("chmod", path, errno));
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.Get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    // write may take fewer bytes than offered, so the next round goes on from `done`.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (int err = fd.Close(); err != 0) return Fail(PathError("close", path, err));
  return {};
}

Result<> CreateEmptyFile(const std::string& path, mode_t mode) {
  // O_EXCL makes an existing name fail with EEXIST, even when it is a dangling link.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return Fail(PathError("open", path, errno));
  if (::fchmod(fd.Get(), mode) != 0) return Fail(PathError("chmod", path, errno));
  if (int err = fd.Close(); err != 0) return Fail(PathError("close", path, err));
  return {};
}

// Resolves one element at a time, with `current` as the part done and `unsafe` as the part to do.
// With root "/r", path "l/x" and a link /r/l to "/etc", `unsafe` becomes "/etc/x" and the result
// is "/r/etc/x".
Result<std::string> SecureJoin(const std::string& root, const std::string& path) {
  std::string clean_root = gocompat::CleanPath(root);
  std::string current;  // below root, "" or "/a/b"
  std::string unsafe = path;
  int links = 0;
  while (!unsafe.empty()) {
    std::size_t slash = unsafe.find('/');
    std::string part = unsafe.substr(0, slash);
    unsafe = slash == std::string::npos ? "" : unsafe.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Drops the last element: "/a/b" becomes "/a", and "/a" becomes "". At "" there is nothing
      // to drop, so ".." stops at the root.
      std::size_t up = current.find_last_of('/');
      current = up == std::string::npos ? "" : current.substr(0, up);
      continue;
    }
    std::string candidate = current + "/" + part;
    std::string full = clean_root + candidate;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      current = std::move(candidate);
      continue;
    }
    if (++links > 255) return Fail("secure join: too many links in " + path);
    char target[4096];
    ssize_t n = ::readlink(full.c_str(), target, sizeof(target) - 1);
    if (n < 0) return Fail(PathError("readlink", full, errno));
    std::string dest(target, static_cast<std::size_t>(n));
    if (!dest.empty() && dest[0] == '/') current.clear();
    // The link's target goes in front of the remaining path, so its own links and ".." elements
    // pass through the same checks.
    unsafe = dest + (unsafe.empty() ? "" : "/" + unsafe);
  }
  return gocompat::CleanPath(clean_root + (current.empty() ? "/" : current));
}

Result<> RemoveAllOneFilesystem(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(PathError("unlinkat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(PathError("unlinkat", path, errno));
    }
    return {};
  }
  const auto mounts = MountPoints();
  if (mounts.contains(path)) return Fail(PathError("unlinkat", path, EBUSY));
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return Fail(PathError("open", path, errno));
  int first_error = 0;
  if (!RemoveBelow(dir.Get(), path, st.st_dev, mounts, first_error)) {
    // A zero first_error means that only mounts were in the way, which is reported as EBUSY.
    return Fail(PathError("unlinkat", path, first_error != 0 ? first_error : EBUSY));
  }
  dir.Reset();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(PathError("unlinkat", path, errno));
  }
  return {};
}

Result<> LazyUnmount(const std::string& path) {
  if (::umount2(path.c_str(), MNT_DETACH) != 0) return Fail(gocompat::ErrnoText(errno));
  return {};
}

bool IsMountPoint(const std::string& path) { return MountPoints().contains(path); }

}  // namespace ow::osfs
