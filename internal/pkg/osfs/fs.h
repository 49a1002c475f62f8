// The read-only file-system interface: a file system opens files by name and
// may offer more (Stat, ReadFile, ReadDir, Glob), which callers discover with
// dynamic_cast, so that a test or a restricted view need only offer what its
// users call.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/iofunc/io.h"
#include "lib/base/error.h"

namespace ow::osfs {

// Facts about a file: its base name and the host's status record.
struct FileInfo {
  std::string name;
  struct stat sys {};

  std::int64_t Size() const { return sys.st_size; }
  // Type and permission bits in the host's form (S_IFDIR, S_IFCHR, 0755, ...).
  mode_t Mode() const { return sys.st_mode; }
  bool IsDir() const { return S_ISDIR(sys.st_mode); }
  bool IsRegular() const { return S_ISREG(sys.st_mode); }
};

// One entry of a directory: its name and its type bits (S_IFREG, S_IFDIR, ...).
struct DirEntry {
  std::string name;
  mode_t type = 0;

  bool IsDir() const { return S_ISDIR(type); }
};

// An open file of a file system: readable, closable, with its facts.
class FSFile : public virtual iofunc::Reader, public virtual iofunc::Closer {
 public:
  virtual Result<FileInfo> Stat() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens `name` for reading.
  virtual Result<std::unique_ptr<FSFile>> Open(std::string_view name) const = 0;
};

// A file system that gives file facts without opening the file.
class StatFS : public virtual FileSystem {
 public:
  virtual Result<FileInfo> Stat(std::string_view name) const = 0;
};

// A file system that reads a whole file.
class ReadFileFS : public virtual FileSystem {
 public:
  virtual Result<std::string> ReadFile(std::string_view name) const = 0;
};

// A file system that lists directories, entries sorted by name.
class ReadDirFS : public virtual FileSystem {
 public:
  virtual Result<std::vector<DirEntry>> ReadDir(std::string_view name) const = 0;
};

// A file system that matches shell patterns; fails only for a malformed pattern.
class GlobFS : public virtual FileSystem {
 public:
  virtual Result<std::vector<std::string>> Glob(std::string_view pattern) const = 0;
};

}  // namespace ow::osfs
