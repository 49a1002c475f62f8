#include "internal/pkg/persistence/persistence.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "internal/pkg/osfs/errors.h"
#include "lib/base/unique_fd.h"
#include "lib/gocompat/gocompat.h"

namespace ow::persistence {

const Error& ErrNotExist() {
  static const Error* const err = new Error(Error("key does not exist").WithKind(kErrNotExist));
  return *err;
}

namespace {

using osfs::PathError;

// Set writes "<dir>/.tmp-<16 hex digits>" and renames it over the key, so
// that a crash never leaves a key half written. Such names are not keys.
constexpr std::string_view kTempPrefix = ".tmp-";
constexpr std::size_t kTempDigits = 16;

bool IsTempName(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempDigits || !name.starts_with(kTempPrefix)) {
    return false;
  }
  for (char c : name.substr(kTempPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string TempName() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t x = 0;
  if (::getrandom(&x, sizeof x, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof x)) {
    // No entropy yet: fall back to something unlikely to repeat; O_EXCL
    // catches the collisions anyway.
    x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 40);
  }
  x += counter.fetch_add(0x9E3779B97F4A7C15ULL, std::memory_order_relaxed);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kTempPrefix);
  for (std::size_t i = 0; i < kTempDigits; ++i) name += kHex[(x >> (4 * i)) & 0xF];
  return name;
}

Result<> CheckKey(std::string_view key) {
  if (key.empty() || key == "." || key == ".." || key.find('/') != std::string_view::npos ||
      key.find('\0') != std::string_view::npos || IsTempName(key)) {
    return Fail("invalid key " + lib::gocompat::Quote(key));
  }
  return {};
}

// Creates `path` and every missing parent with mode `perm` (less the umask).
Result<> MkdirAll(const std::string& path, mode_t perm) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (auto r = MkdirAll(path.substr(0, j - 1), perm); !r) return r;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

class fileStore final : public Store {
 public:
  explicit fileStore(std::string dir) : dir_(std::move(dir)) {}

  Result<> Delete(std::string_view key) override {
    if (auto ok = CheckKey(key); !ok) return ok;
    const std::string path = PathOf(key);
    if (::unlink(path.c_str()) == 0) return {};
    int err = errno;
    // A key may name a directory made by hand; remove it like a file.
    if (::rmdir(path.c_str()) == 0) return {};
    // rmdir of a non-directory says ENOTDIR; then unlink's error is the real one.
    if (errno != ENOTDIR) err = errno;
    if (err == ENOENT) return Fail(ErrNotExist());
    return Fail(PathError("remove", path, err));
  }

  Result<std::string> Get(std::string_view key) override {
    if (auto ok = CheckKey(key); !ok) return Fail(ok.error());
    const std::string path = PathOf(key);
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == ENOENT) return Fail(ErrNotExist());
      return Fail(PathError("open", path, errno));
    }
    UniqueFd file(fd);
    std::string data;
    struct stat st;
    std::size_t cap = 512;
    if (::fstat(file.Get(), &st) == 0 && st.st_size > 0) {
      cap = static_cast<std::size_t>(st.st_size) + 1;
    }
    data.resize(cap);
    std::size_t len = 0;
    while (true) {
      if (len == data.size()) data.resize(data.size() * 2);
      ssize_t n = ::read(file.Get(), data.data() + len, data.size() - len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("read", path, errno));
      }
      if (n == 0) break;
      len += static_cast<std::size_t>(n);
    }
    data.resize(len);
    return data;
  }

  Result<std::vector<std::string>> List() override {
    int fd;
    do {
      fd = ::open(dir_.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(Wrap("failed to open file ", PathError("open", dir_, errno)));
    UniqueFd dir_fd(fd);
    DIR* d = ::fdopendir(dir_fd.Get());
    if (d == nullptr) {
      return Fail(Wrap("failed to read dir name ", PathError("readdirent", dir_, errno)));
    }
    dir_fd.Release();  // the directory stream owns it now
    std::vector<std::string> keys;
    int err = 0;
    while (true) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) {
        err = errno;
        break;
      }
      std::string_view name = e->d_name;
      if (e->d_ino == 0 || name == "." || name == ".." || IsTempName(name)) continue;
      keys.emplace_back(name);
    }
    ::closedir(d);
    if (err != 0) {
      return Fail(Wrap("failed to read dir name ", PathError("readdirent", dir_, err)));
    }
    return keys;
  }

  Result<> Set(std::string_view key, std::string_view value) override {
    if (auto ok = CheckKey(key); !ok) return ok;
    const std::string path = PathOf(key);

    struct stat old;
    bool exists = true;
    if (::stat(path.c_str(), &old) != 0) {
      if (errno != ENOENT) return Fail(PathError("stat", path, errno));
      exists = false;
    } else if (S_ISDIR(old.st_mode)) {
      return Fail(PathError("open", path, EISDIR));
    }

    std::string tmp;
    UniqueFd file;
    for (int attempt = 0; !file; ++attempt) {
      tmp = dir_ + "/" + TempName();
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        file.Reset(fd);
      } else if ((errno != EEXIST && errno != EINTR) || attempt >= 100) {
        return Fail(PathError("open", tmp, errno));
      }
    }
    // From here on the temporary file goes again unless it has been renamed.
    struct RemoveTemp {
      const std::string& path;
      bool keep = false;
      ~RemoveTemp() {
        if (!keep) ::unlink(path.c_str());
      }
    } remove_tmp{tmp};

    if (exists && ::fchmod(file.Get(), old.st_mode & 07777) != 0) {
      return Fail(PathError("chmod", tmp, errno));
    }
    std::size_t done = 0;
    while (done < value.size()) {
      ssize_t n = ::write(file.Get(), value.data() + done, value.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("write", tmp, errno));
      }
      if (n == 0) return Fail(PathError("write", tmp, Error("short write")));
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(file.Get()) != 0) return Fail(PathError("sync", tmp, errno));
    if (int err = file.Close(); err != 0) return Fail(PathError("close", tmp, err));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      return Fail(osfs::LinkError("rename", tmp, path, errno));
    }
    remove_tmp.keep = true;
    // The rename itself must reach the disk too.
    return SyncDir();
  }

 private:
  std::string PathOf(std::string_view key) const {
    std::string path = dir_;
    if (path.empty() || path.back() != '/') path += '/';
    path += key;
    return path;
  }

  Result<> SyncDir() const {
    int fd;
    do {
      fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Fail(PathError("open", dir_, errno));
    UniqueFd dir(fd);
    if (::fsync(dir.Get()) != 0) return Fail(PathError("sync", dir_, errno));
    return {};
  }

  const std::string dir_;
};

}  // namespace

Result<std::unique_ptr<Store>> NewStore(std::string_view root, std::string_view name_space) {
  if (name_space.empty()) return Fail("empty namespace");
  if (root.empty()) return Fail("no root directory specified");
  std::string joined(root);
  joined += '/';
  joined += name_space;
  std::string dir = lib::gocompat::CleanPath(joined);

  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(PathError("stat", dir, errno));
    if (auto made = MkdirAll(dir, 0700); !made) return Fail(made.error());
  }
  return std::make_unique<fileStore>(std::move(dir));
}

}  // namespace ow::persistence
