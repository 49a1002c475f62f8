// The host's real file system behind the read-only file-system interface.
// Names are host paths (absolute, or relative to the working directory), used
// as given: no root directory and no name checks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/iofunc/io.h"
#include "internal/pkg/osfs/errors.h"
#include "internal/pkg/osfs/fs.h"
#include "lib/base/unique_fd.h"
#include "lib/base/error.h"

namespace ow::osfs {

// A host file open for reading. Not for use from several threads at once.
class File final : public FSFile, public iofunc::ReadSeeker {
 public:
  File(UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  // 0 bytes and end of input at the end of the file; an empty buffer reads nothing.
  iofunc::IoResult Read(std::span<char> buf) override;
  Result<std::int64_t> Seek(std::int64_t offset, iofunc::Whence whence) override;
  Result<FileInfo> Stat() override;
  // A second close fails with "close <name>: file already closed".
  Result<> Close() override;

  const std::string& Name() const { return name_; }
  int Fd() const { return fd_.Get(); }

 private:
  UniqueFd fd_;
  std::string name_;
};

class FS final : public StatFS, public ReadFileFS, public ReadDirFS, public GlobFS {
 public:
  // Opens for reading only; the result is a File (dynamic_cast to seek).
  Result<std::unique_ptr<FSFile>> Open(std::string_view name) const override;
  // Follows symbolic links.
  Result<FileInfo> Stat(std::string_view name) const override;
  Result<std::string> ReadFile(std::string_view name) const override;
  Result<std::vector<DirEntry>> ReadDir(std::string_view name) const override;
  // Shell patterns (*, ?, [a-z], [^a], \ escapes) matched element by element;
  // each directory's matches in name order; unreadable directories are skipped.
  Result<std::vector<std::string>> Glob(std::string_view pattern) const override;
};

}  // namespace ow::osfs
