// A small tmpfs mounted over a directory, for tests of what the agent does when a disk fills up;
// unmounted when it goes.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/base/unique_fd.h"

namespace ow::testing {

class SmallTmpfs {
 public:
  // `size` as mount's "size=" takes it ("64k", "1m"), or in bytes; `dir` is made when missing.
  SmallTmpfs(std::string dir, const std::string& size) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    const std::string options = "size=" + size + ",mode=0700";
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(std::string dir, std::size_t bytes)
      : SmallTmpfs(std::move(dir), std::to_string(bytes)) {}
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool Mounted() const { return mounted_; }
  std::string operator/(std::string_view name) const { return dir_ + "/" + std::string(name); }
  // Writes `name` until the file system is full (64 MiB at most); whether it got full.
  bool Fill(const std::string& name) const {
    UniqueFd fd(::open((*this / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return false;
    const std::string block(16 * 1024, 'x');
    for (int i = 0; i < 4096; ++i) {
      if (::write(fd.Get(), block.data(), block.size()) < 0) return errno == ENOSPC;
    }
    return false;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

}  // namespace ow::testing
