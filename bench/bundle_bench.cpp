// Bundle creation plus deletion for a 50 MB SIF image (all eleven injectors), against the same
// loop device and mounts made by hand in this process with the system calls the bundle code
// makes (LOOP_CONFIGURE of a device from /dev/loop-control, mount(2) of the squashfs and the
// overlay, umount2(2), the device cleared by autoclear), in the same run. Prints both medians,
// their spread and their ratio. Needs root, mksquashfs and busybox-static.
//
//   bundle_bench [rounds, default 15]
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/stats.h"

#include "internal/pkg/bundle/manager.h"
#include "internal/pkg/ocibundle/injector/injector.h"
#include "lib/sif/sif.h"
#include "pkg/owspec/owspec.h"
#include "tests/support/ocibundle_testing.h"
#include "tests/support/testing.h"

namespace {

namespace injector = ow::ocibundle::injector;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bundle_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// What the bundle code does to the image, without its checks and files: a read-only,
// autoclearing loop device over the partition, the squashfs on `rootfs`, the overlay over it,
// both unmounted (lazily, as the bundle does), which clears the device.
void MountByHand(const std::string& image, uint64_t offset, uint64_t size, const std::string& dir) {
  const std::string rootfs = dir + "/rootfs";
  const std::string overlay =
      "lowerdir=" + rootfs + ",upperdir=" + dir + "/upper,workdir=" + dir + "/work";
  const int image_fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (image_fd < 0) Die("open " + image);
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) Die("open /dev/loop-control");
  loop_config config{};
  config.fd = static_cast<uint32_t>(image_fd);
  config.info.lo_offset = offset;
  config.info.lo_sizelimit = size;
  config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
  std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
  int loop = -1;
  std::string device;
  // Another process may take the free device first (EBUSY): then the next one.
  for (int attempt = 0; attempt < 256 && loop < 0; ++attempt) {
    const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) Die("LOOP_CTL_GET_FREE");
    device = "/dev/loop" + std::to_string(n);
    loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) Die("open " + device);
    if (::ioctl(loop, LOOP_CONFIGURE, &config) == 0) break;
    if (errno != EBUSY) Die("LOOP_CONFIGURE " + device);
    ::close(loop);
    loop = -1;
  }
  if (loop < 0) Die("no free loop device");
  ::close(control);
  if (::mount(device.c_str(), rootfs.c_str(), "squashfs", MS_RDONLY, nullptr) != 0) {
    Die("mount " + device);
  }
  ::close(loop);  // the mount holds the device from now on
  if (::mount("overlay", rootfs.c_str(), "overlay", 0, overlay.c_str()) != 0) Die("mount overlay");
  ::close(image_fd);
  if (::umount2(rootfs.c_str(), MNT_DETACH) != 0) Die("unmount overlay");
  if (::umount2(rootfs.c_str(), MNT_DETACH) != 0) Die("unmount squashfs");
}

ow::ocibundle::Injectors Chain() {
  return {injector::NewUserGroupInjector(""),
          std::make_shared<injector::HostnameInjector>(),
          std::make_shared<injector::HostsInjector>(),
          std::make_shared<injector::ResolvConfInjector>(),
          std::make_shared<injector::VolumeInjector>(),
          injector::NewAnnotationInjector("/var/log/bench.log"),
          std::make_shared<injector::RankrelayInjector>(),
          injector::NewDevicePluginInjector(nullptr, ow::lease::Lease{}),
          std::make_shared<injector::RLimitInjector>(),
          std::make_shared<injector::ProcessInjector>(),
          std::make_shared<injector::FileDirInjector>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bundle_bench needs root\n");
    return 1;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  ow::testing::TempDir dir;
  const std::string image = dir / "image.sif";
  ow::ocibundle::testing::ImageOptions o;
  o.filler = 50u << 20;
  if (auto r = ow::ocibundle::testing::MakeImage(dir.Path(), image, o); !r) {
    std::fprintf(stderr, "image: %s\n", r.error().Text().c_str());
    return 1;
  }
  auto opened = ow::lib::sif::Image::Open(image);
  auto part = opened->PrimaryPartition();
  const auto offset = static_cast<uint64_t>(part->offset);
  const auto size = static_cast<uint64_t>(part->size);
  opened->Close();
  struct stat st {};
  ::stat(image.c_str(), &st);

  auto manager = ow::bundle::NewManager(dir / "bundles");
  if (!manager) {
    std::fprintf(stderr, "manager: %s\n", manager.error().Text().c_str());
    return 1;
  }
  const std::string hand = dir / "hand";
  for (const char* d : {"", "/rootfs", "/upper", "/work"}) ::mkdir((hand + d).c_str(), 0700);

  std::vector<double> ours, by_hand;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto spec = std::make_shared<ow::lib::ocirt::specs::Spec>();
    ow::owspec::Default(*spec);
    if (auto r = (*manager)->CreateBundle("bench", image, spec, Chain()); !r) {
      std::fprintf(stderr, "create: %s\n", r.error().Text().c_str());
      return 1;
    }
    if (auto r = (*manager)->DeleteBundle("bench"); !r) {
      std::fprintf(stderr, "delete: %s\n", r.error().Text().c_str());
      return 1;
    }
    auto t1 = Clock::now();
    MountByHand(image, offset, size, hand);
    auto t2 = Clock::now();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    by_hand.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const ow::bench::Stats a = ow::bench::Summarize(ours), b = ow::bench::Summarize(by_hand);
  std::printf("image %.1f MB, %d rounds\n", static_cast<double>(st.st_size) / (1 << 20), rounds);
  std::printf("bundle create+delete (11 injectors): median %.2f ms\n", a.median);
  std::printf("loop+mount+overlay+umount by hand (system calls): median %.2f ms\n", b.median);
  std::printf("ratio %.3f (at most 1.2 wanted)\n", a.median / b.median);
  ow::bench::PrintSides("bundle", a, "by hand", b, "ms");
  return 0;
}
