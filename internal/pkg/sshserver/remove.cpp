/*
 * Decides whether a path may be deleted and deletes it through directory descriptors.
 * CheckRemovePath is a purely textual test and its cleaned result is what RemoveBeneath expects.
 * RemoveBeneath splits that path into location, parent and last element, has the kernel resolve
 * the parent within the location, and hands the last element to RemoveAt, which recurses. Working
 * from open descriptors keeps the deletion tied to the directory that was checked, even if a name
 * on the way is changed meanwhile.
 */
#include "internal/pkg/sshserver/remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "lib/base/fs.h"
#include "lib/base/unique_fd.h"
#include "lib/gocompat/gocompat.h"

namespace ow::sshserver {
namespace {

std::string Refusal(std::span<const std::string_view> locations) {
  std::string text = "remove is authorized only at the location: ";
  for (size_t i = 0; i < locations.size(); ++i) {
    if (i > 0) text += ", ";
    text += locations[i];
  }
  return text;
}

// Removes the entry `name` of the directory `dir` and, for a directory, all
// below it, without following any symbolic link. `path` names it in errors.
Result<void> RemoveAt(int dir, const std::string& name, const std::string& path) {
  // Plain unlink comes first because it removes files and links without following them; on a
  // directory it fails with EISDIR (Linux) or EPERM (POSIX), which leads to the descent below.
  if (::unlinkat(dir, name.c_str(), 0) == 0) return {};
  int err = errno;
  if (err == ENOENT) return {};
  if (err != EISDIR && err != EPERM) return Fail(PathError("unlinkat", path, err));
  // O_NOFOLLOW matters if the entry is swapped for a link after the unlink attempt: the open then
  // fails instead of entering the target.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int open_err = errno;
    if (open_err == ENOENT) return {};
    // Not a directory after all: the unlink's own failure stands.
    if (open_err == ENOTDIR || open_err == ELOOP) return Fail(PathError("unlinkat", path, err));
    return Fail(PathError("openat", path, open_err));
  }
  // On success the stream owns `fd` and closedir closes it; on failure it is still ours to close,
  // after errno is saved.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    err = errno;
    ::close(fd);
    return Fail(PathError("fdopendir", path, err));
  }
  // The names are read first: removing while reading could skip entries.
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and errno alone tells them apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  Result<void> result;
  if (errno != 0) result = Fail(PathError("readdirent", path, errno));
  for (const auto& n : names) {
    // The first failure stops the walk, so the remaining entries and this directory stay in place.
    if (!result) break;
    result = RemoveAt(::dirfd(d), n, path + "/" + n);
  }
  ::closedir(d);
  if (!result) return result;
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(PathError("unlinkat", path, errno));
  }
  return {};
}

}  // namespace

Result<std::string> CheckRemovePath(std::string_view argument,
                                    std::span<const std::string_view> locations) {
  std::string cleaned = lib::gocompat::CleanPath(argument);
  for (const auto& l : locations) {
    if (cleaned.starts_with(l)) return cleaned;
  }
  return Fail(Refusal(locations));
}

Result<void> RemoveBeneath(const std::string& path, std::span<const std::string_view> locations) {
  std::string_view location;
  for (const auto& l : locations) {
    // The length test refuses the location itself, which would leave no element to remove.
    if (path.starts_with(l) && path.size() > l.size()) location = l;
  }
  if (location.empty()) return Fail(Refusal(locations));
  // For "/var/lib/orbweave/a/b/c", root is "/var/lib/orbweave", rel "a/b/c", parent "a/b" and base
  // "c".
  const std::string root(location.substr(0, location.size() - 1));
  const std::string rel = path.substr(location.size());
  const auto slash = rel.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
  const std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);

  UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.Get() < 0) {
    if (errno == ENOENT) return {};
    return Fail(PathError("open", root, errno));
  }
  // An empty path would make openat2 fail with ENOENT, which below counts as already removed, so a
  // direct child has to be handled here.
  if (parent.empty()) return RemoveAt(root_fd.Get(), base, path);
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  // RESOLVE_BENEATH makes the kernel fail with EXDEV when "..", an absolute link or a relative
  // link would leave root_fd.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root_fd.Get(), parent.c_str(), &how, sizeof(how));
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    // Resolving would have left the location.
    if (err == EXDEV) return Fail(Refusal(locations));
    return Fail(PathError("openat2", root + "/" + parent, err));
  }
  UniqueFd parent_fd(static_cast<int>(fd));
  return RemoveAt(parent_fd.Get(), base, path);
}

}  // namespace ow::sshserver
