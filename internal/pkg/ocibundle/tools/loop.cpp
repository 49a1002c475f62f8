#include "internal/pkg/ocibundle/tools/loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "lib/gocompat/gocompat.h"

namespace ow::ocibundle::tools {

namespace gocompat = ow::lib::gocompat;
namespace {

constexpr int kMaxLoopDevices = 256;
constexpr int kLoopMajor = 7;

std::string DevicePath(int n) { return "/dev/loop" + std::to_string(n); }

// Opens /dev/loopN, making the node when the device exists but /dev lacks it.
UniqueFd OpenDevice(int n, int flags) {
  const std::string path = DevicePath(n);
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    if (::mknod(path.c_str(), S_IFBLK | 0660, makedev(kLoopMajor, n)) == 0 || errno == EEXIST) {
      fd.Reset(::open(path.c_str(), flags | O_CLOEXEC));
    }
  }
  return fd;
}

bool Matches(const loop_info64& info, const struct stat& st, int64_t offset, int64_t size) {
  return info.lo_device == st.st_dev && info.lo_inode == st.st_ino &&
         info.lo_offset == static_cast<uint64_t>(offset) &&
         info.lo_sizelimit == static_cast<uint64_t>(size) &&
         (info.lo_flags & LO_FLAGS_READ_ONLY) != 0;
}

// The numbers below kMaxLoopDevices of the loop devices the kernel has, ascending: one read of
// /sys/block instead of a look-up per possible number.
std::vector<int> LoopNumbers() {
  std::vector<int> numbers;
  DIR* dir = ::opendir("/sys/block");
  if (dir == nullptr) return numbers;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.starts_with("loop") || name.size() == 4) continue;
    int n = 0;
    auto [end, ec] = std::from_chars(name.data() + 4, name.data() + name.size(), n);
    if (ec == std::errc() && end == name.data() + name.size() && n < kMaxLoopDevices) {
      numbers.push_back(n);
    }
  }
  ::closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// A device that already maps the range, held open; -1 when there is none.
int FindShared(const struct stat& st, int64_t offset, int64_t size, UniqueFd& held) {
  for (int n : LoopNumbers()) {
    // Only attached devices have a backing file; skip the others without opening them.
    std::string backing = "/sys/block/loop" + std::to_string(n) + "/loop/backing_file";
    if (::access(backing.c_str(), F_OK) != 0) continue;
    UniqueFd fd = OpenDevice(n, O_RDONLY);
    if (!fd) continue;
    loop_info64 info{};
    if (::ioctl(fd.Get(), LOOP_GET_STATUS64, &info) != 0) continue;
    if (!Matches(info, st, offset, size)) continue;
    // Still the same after we hold it: it cannot be cleared under us now.
    held = std::move(fd);
    return n;
  }
  return -1;
}

// Configures device `fd` over the image; the errno of the failure, 0 on success.
int Configure(int fd, int image_fd, const std::string& name, int64_t offset, int64_t size) {
  loop_config config{};
  config.fd = static_cast<uint32_t>(image_fd);
  config.info.lo_offset = static_cast<uint64_t>(offset);
  config.info.lo_sizelimit = static_cast<uint64_t>(size);
  config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
  std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), name.c_str(), LO_NAME_SIZE - 1);
  if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) return 0;
  if (errno != EINVAL && errno != ENOTTY) return errno;
  // Kernels before 5.8: attach, then set the range and flags.
  if (::ioctl(fd, LOOP_SET_FD, image_fd) != 0) return errno;
  if (::ioctl(fd, LOOP_SET_STATUS64, &config.info) != 0) {
    int err = errno;
    ::ioctl(fd, LOOP_CLR_FD, 0);
    return err;
  }
  return 0;
}

}  // namespace

Result<Loop> CreateLoop(int image_fd, const std::string& name, int64_t offset, int64_t size,
                        bool shared) {
  auto fail = [&](const std::string& reason) {
    return Fail("failed to attach image " + name + ": " + reason);
  };
  if (offset < 0 || size < 0) return fail("bad partition range");
  struct stat st {};
  if (::fstat(image_fd, &st) != 0) return fail(gocompat::ErrnoText(errno));
  if (shared) {
    Loop loop;
    if (int n = FindShared(st, offset, size, loop.fd); n >= 0) {
      loop.number = n;
      loop.path = DevicePath(n);
      return loop;
    }
  }
  UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  if (!control) return fail("open /dev/loop-control: " + gocompat::ErrnoText(errno));
  int last_error = 0;
  for (int attempt = 0; attempt < kMaxLoopDevices; ++attempt) {
    int n = ::ioctl(control.Get(), LOOP_CTL_GET_FREE);
    if (n < 0) return fail("no free loop device: " + gocompat::ErrnoText(errno));
    if (n >= kMaxLoopDevices) return fail("no loop devices available");
    UniqueFd fd = OpenDevice(n, O_RDWR);
    if (!fd) return fail("open " + DevicePath(n) + ": " + gocompat::ErrnoText(errno));
    int err = Configure(fd.Get(), image_fd, name, offset, size);
    if (err == 0) return Loop{DevicePath(n), n, std::move(fd)};
    // Another process took this device first.
    if (err != EBUSY) return fail(gocompat::ErrnoText(err));
    last_error = err;
  }
  return fail(gocompat::ErrnoText(last_error));
}

Result<> DetachLoop(int number) {
  UniqueFd fd = OpenDevice(number, O_RDONLY);
  if (!fd) {
    if (errno == ENOENT || errno == ENXIO) return {};
    return Fail("open " + DevicePath(number) + ": " + gocompat::ErrnoText(errno));
  }
  if (::ioctl(fd.Get(), LOOP_CLR_FD, 0) != 0 && errno != ENXIO) {
    return Fail("detach " + DevicePath(number) + ": " + gocompat::ErrnoText(errno));
  }
  return {};
}

}  // namespace ow::ocibundle::tools
