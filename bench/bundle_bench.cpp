// Bundle creation plus deletion for a 50 MB SIF image (all eleven injectors), against the same
// mounts made by hand with losetup, mount and umount in the same run. Prints both medians and
// their ratio. Needs root, mksquashfs and busybox-static.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/pkg/bundle/manager.h"
#include "internal/pkg/ocibundle/injector/injector.h"
#include "internal/pkg/ocibundle/testing.h"
#include "lib/base/process.h"
#include "lib/sif/sif.h"
#include "pkg/owspec/owspec.h"
#include "tests/support/testing.h"

namespace {

namespace injector = ow::ocibundle::injector;
using Clock = std::chrono::steady_clock;

std::string Output(std::vector<std::string> argv) {
  ow::Command cmd;
  cmd.path = argv[0];
  cmd.argv = std::move(argv);
  cmd.out = ow::Stdio::Pipe();
  auto out = ow::Execute(*ow::Context::Background(), cmd);
  if (!out || !out->status.Success()) {
    std::fprintf(stderr, "%s failed\n", cmd.path.c_str());
    std::exit(1);
  }
  std::string s = out->out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void Must(std::vector<std::string> argv) { (void)Output(std::move(argv)); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
  const std::string offset = std::to_string(part->offset), size = std::to_string(part->size);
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
    const std::string loop = Output({"/usr/sbin/losetup", "--find", "--show", "--read-only",
                                     "--offset", offset, "--sizelimit", size, image});
    Must({"/usr/bin/mount", "-t", "squashfs", "-o", "ro", loop, hand + "/rootfs"});
    Must({"/usr/sbin/losetup", "-d", loop});  // autoclear once unmounted
    Must({"/usr/bin/mount", "-t", "overlay", "overlay", "-o",
          "lowerdir=" + hand + "/rootfs,upperdir=" + hand + "/upper,workdir=" + hand + "/work",
          hand + "/rootfs"});
    Must({"/usr/bin/umount", hand + "/rootfs"});
    Must({"/usr/bin/umount", hand + "/rootfs"});
    auto t2 = Clock::now();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    by_hand.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double a = Median(ours), b = Median(by_hand);
  std::printf("image %.1f MB, %d rounds\n", static_cast<double>(st.st_size) / (1 << 20), rounds);
  std::printf("bundle create+delete (11 injectors): median %.2f ms\n", a);
  std::printf("losetup+mount+overlay+umount by hand: median %.2f ms\n", b);
  std::printf("ratio %.3f (at most 1.2 wanted)\n", a / b);
  return 0;
}
