#include "internal/pkg/persistence/persistence.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/pkg/osfs/errors.h"
#include "lib/base/atomic_file.h"
#include "lib/base/fs.h"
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
    auto data = ow::ReadFile(PathOf(key));
    if (!data && data.error().Is(ow::kErrNotExist)) return Fail(ErrNotExist());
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
    // A new key is mode 0600 less the umask; an existing one keeps its mode.
    // Nothing is flushed to disk: the values (containers' state records) live no longer than
    // the agent's run, whose next start destroys every one, so a value lost with the machine
    // costs nothing. The rename stays: after a crash of the agent the next start must still
    // read each value whole to destroy it, and a reader never sees half a value.
    return WriteFileAtomic(PathOf(key), value,
                           {.mode = 0600,
                            .mode_less_umask = true,
                            .keep_existing_mode = true,
                            .temp_prefix = kTempPrefix,
                            .sync = false});
  }

 private:
  std::string PathOf(std::string_view key) const {
    std::string path = dir_;
    if (path.empty() || path.back() != '/') path += '/';
    path += key;
    return path;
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
