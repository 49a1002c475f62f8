/*
 * Implements the read-only file-system interface with direct system calls on host paths. FS opens
 * a file and hands its descriptor to a File, which owns it until it is closed or destroyed; the
 * File keeps the name it was opened by for its error texts and for Stat. Listing a directory goes
 * through the same open helper, but passes the descriptor on to a directory stream.
 */
#include "internal/pkg/osfs/osfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/pkg/osfs/glob.h"
#include "lib/base/fs.h"

namespace ow::osfs {

namespace {

// The last element of a path, as file facts name it.
std::string Base(std::string_view path) {
  // Trailing separators do not count: "/a/b/" gives "b", and "///" shrinks to "/".
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

Result<UniqueFd> OpenRead(const std::string& name) {
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", name, errno));
  return UniqueFd(fd);
}

}  // namespace

iofunc::IoResult File::Read(std::span<char> buf) {
  if (!fd_) return {0, PathError("read", name_, ErrClosed())};
  // Must come before the read: a read of zero bytes returns 0, which would be taken for the end of
  // the file below.
  if (buf.empty()) return {};
  ssize_t n;
  do {
    n = ::read(fd_.Get(), buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, PathError("read", name_, errno)};
  if (n == 0) return {0, iofunc::ErrEOF()};
  return {static_cast<std::size_t>(n), {}};
}

Result<std::int64_t> File::Seek(std::int64_t offset, iofunc::Whence whence) {
  if (!fd_) return Fail(PathError("seek", name_, ErrClosed()));
  // `whence` goes to lseek as a plain number, so the values of iofunc::Whence must equal SEEK_SET,
  // SEEK_CUR and SEEK_END.
  off_t pos = ::lseek(fd_.Get(), static_cast<off_t>(offset), static_cast<int>(whence));
  if (pos < 0) return Fail(PathError("seek", name_, errno));
  return static_cast<std::int64_t>(pos);
}

Result<FileInfo> File::Stat() {
  if (!fd_) return Fail(PathError("stat", name_, ErrClosed()));
  FileInfo info;
  info.name = Base(name_);
  // Asks the descriptor, not the path, so the facts stay those of the opened file even if the name
  // now leads elsewhere.
  if (::fstat(fd_.Get(), &info.sys) != 0) return Fail(PathError("stat", name_, errno));
  return info;
}

Result<> File::Close() {
  if (!fd_) return Fail(PathError("close", name_, ErrClosed()));
  if (int err = fd_.Close(); err != 0) return Fail(PathError("close", name_, err));
  return {};
}

Result<std::unique_ptr<FSFile>> FS::Open(std::string_view name) const {
  std::string path(name);
  auto fd = OpenRead(path);
  if (!fd) return Fail(fd.error());
  return std::make_unique<File>(std::move(*fd), std::move(path));
}

Result<FileInfo> FS::Stat(std::string_view name) const {
  std::string path(name);
  FileInfo info;
  info.name = Base(path);
  if (::stat(path.c_str(), &info.sys) != 0) return Fail(PathError("stat", path, errno));
  return info;
}

Result<std::string> FS::ReadFile(std::string_view name) const {
  return ow::ReadFile(std::string(name));
}

Result<std::vector<DirEntry>> FS::ReadDir(std::string_view name) const {
  std::string path(name);
  auto fd = OpenRead(path);
  if (!fd) return Fail(fd.error());
  // OpenRead does not ask for a directory, so a plain file gets this far and fails here with
  // ENOTDIR. Until Release, `fd` still owns the descriptor and closes it on that return.
  DIR* d = ::fdopendir(fd->Get());
  if (d == nullptr) return Fail(PathError("readdirent", path, errno));
  fd->Release();  // the stream owns it now
  std::vector<DirEntry> entries;
  int err = 0;
  while (true) {
    // readdir returns null both at the end and on failure; only an errno that was cleared
    // beforehand tells them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    DirEntry entry{std::string(n), 0};
    switch (e->d_type) {
      case DT_REG:
        entry.type = S_IFREG;
        break;
      case DT_DIR:
        entry.type = S_IFDIR;
        break;
      case DT_LNK:
        entry.type = S_IFLNK;
        break;
      case DT_CHR:
        entry.type = S_IFCHR;
        break;
      case DT_BLK:
        entry.type = S_IFBLK;
        break;
      case DT_FIFO:
        entry.type = S_IFIFO;
        break;
      case DT_SOCK:
        entry.type = S_IFSOCK;
        break;
      // Some file systems leave d_type unknown, so the type is looked up, without following a
      // link.
      default: {
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // removed while we listed
          err = errno;
          // Leaves only the switch; the test of `err` after it ends the loop, so that the stream
          // is closed before the error is returned.
          break;
        }
        entry.type = st.st_mode & S_IFMT;
      }
    }
    if (err != 0) break;
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdirent", path, err));
  // Names compare byte by byte, so upper case sorts before lower case: "B" (0x42), then "a"
  // (0x61).
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::vector<std::string>> FS::Glob(std::string_view pattern) const {
  return GlobHost(pattern);
}

}  // namespace ow::osfs
