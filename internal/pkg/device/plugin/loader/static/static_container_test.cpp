// Static device plug-ins end to end on this host: a file whose entries match the host's PCI
// aliases, the device and resource managers over it, a lease holding some of its devices,
// the lease's container specification written by the device-plug-in injector, and a real
// container run from it by crun.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "tests/support/rootfs_testing.h"
#include "internal/pkg/device/device.h"
#include "internal/pkg/device/plugin/loader/static/static.h"
#include "internal/pkg/ocibundle/injector/injector.h"
#include "internal/pkg/ocispec/generator.h"
#include "internal/pkg/osfs/osfs.h"
#include "internal/pkg/resource/resource_manager.h"
#include "lib/ocirt/child.h"
#include "lib/ocirt/crun.h"
#include "tests/support/ocibundle_testing.h"
#include "tests/support/testing.h"

namespace ow::device::plugin::staticloader {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace api = orbweave::api::v1;
namespace specs = lib::ocirt::specs;

constexpr char kFpga[] = "example.com/fpga";
constexpr char kDsp[] = "example.com/dsp";
// This entry's only pattern is meant to match no device, so the name must be missing from the
// device counts.
constexpr char kAbsent[] = "example.com/absent";

// The first PCI alias of this host, as a pattern of its vendor and device.
std::string HostPciPattern() {
  auto paths = osfs::FS().Glob("/sys/bus/pci/devices/*/modalias");
  if (!paths || paths->empty()) return "";
  std::string alias = ow::testing::ReadFile(paths->front());
  // pci:vVVVVVVVVdDDDDDDDDsv...
  if (alias.size() < 22 || !alias.starts_with("pci:v")) return "";
  // "pci:v" takes bytes 0 to 4, the vendor's eight digits 5 to 12, the "d" 13 and the device's
  // eight digits 14 to 21, hence the minimum length of 22. The remaining fields are left to
  // wildcards.
  return "pci:v" + alias.substr(5, 8) + "d" + alias.substr(14, 8) + "sv*sd*bc*sc*i*";
}

// Returns what was read up to the end of the stream, a read error or the limit, whichever comes
// first, so a short result doesn't tell these apart.
std::string ReadAll(int fd, std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    // The short timeout brings control back to the deadline check while nobody writes; a timeout
    // and a failed poll both just try again.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

api::Resource Request(const char* name) {
  api::Resource r;
  r.mutable_cpu()->set_cores(1);
  // 64 << 20 is 67108864 bytes, or 64 MiB.
  r.mutable_mem()->set_bytes(64 << 20);
  (*r.mutable_devices())[name] = 1;
  return r;
}

TEST(StaticPluginContainer, LeasedDevicesReachTheContainer) {
  OW_REQUIRE_ROOT("needs root");
  OW_REQUIRE_PROGRAM("/usr/bin/crun");
  OW_REQUIRE_PROGRAM(container::testing::kBusybox);
  const std::string pattern = HostPciPattern();
  ASSERT_FALSE(pattern.empty()) << "no PCI device on this host";
  ASSERT_TRUE(lib::ocirt::StartReaper());
  container::testing::CgroupParentsCleanup cgroup_parents;

  ow::testing::TempDir dir;
  const std::string firmware = dir.WriteFile("firmware.bin", "fpga-firmware\n");
  // Doubled braces are literal ones for fmt. The first entry has a pattern that shouldn't match
  // beside one that does, a device whose node is missing, and a PATH that refers to itself. The
  // second has no patterns and reuses the identifier fpga0, to show that identifiers are kept
  // apart by resource name.
  const std::string yaml =
      fmt::format(R"(
{fpga}:
  modalias: ["pci:vFFFFFFFFd*sv*sd*bc*sc*i*", "{pattern}"]
  consumable: true
  devices: {{fpga0: /dev/fuse, fpga1: /dev/net/tun, gone: /dev/no-such-node}}
  mount:
    devices: [/dev/kmsg]
    files: {{{firmware}: /etc/fpga/$name}}
    libraries: {{libz.so.1: /usr/lib/fpga/$name}}
  env: {{FPGA_HOME: /opt/fpga, PATH: "/opt/fpga/bin:$PATH"}}
{dsp}:
  consumable: true
  devices: {{fpga0: /dev/loop-control}}
{absent}:
  modalias: ["pci:vFFFFFFFFd*sv*sd*bc*sc*i*"]
)",
                  fmt::arg("fpga", kFpga), fmt::arg("dsp", kDsp), fmt::arg("absent", kAbsent),
                  fmt::arg("pattern", pattern), fmt::arg("firmware", firmware));
  auto loader = NewPluginLoader(yaml);
  ASSERT_TRUE(loader.has_value()) << loader.error().Text();
  std::shared_ptr<Manager> devices = NewDeviceManager({*loader});
  auto resources = resource::NewManager(devices);
  ASSERT_TRUE(resources.has_value()) << resources.error().Text();

  // Offered: the devices whose nodes exist, of the entries that apply to this host.
  EXPECT_EQ(devices->GetTotalDevicesCount(), (DeviceCounts{{kDsp, 1}, {kFpga, 2}}));

  lease::Lease lease;
  lease.ID = fmt::format("devices-test-{}", ::getpid());
  lease.Resource = std::make_shared<api::Resource>(Request(kFpga));
  ASSERT_TRUE((*resources)->Acquire(lease.ID, lease.Resource.get(), false).has_value());
  lease::Lease dsp;
  dsp.ID = lease.ID + "-dsp";
  dsp.Resource = std::make_shared<api::Resource>(Request(kDsp));
  // A second lease holds the other resource, so its device must neither appear in the first
  // lease's container nor be freed with it.
  auto dsp_acquired = (*resources)->Acquire(dsp.ID, dsp.Resource.get(), false);
  ASSERT_TRUE(dsp_acquired.has_value()) << dsp_acquired.error().Text();
  // One of each is taken: 1 - 1 leaves 0 of the dsp name, 2 - 1 leaves 1 of the fpga name.
  EXPECT_EQ(devices->GetFreeDevicesCount(), (DeviceCounts{{kDsp, 0}, {kFpga, 1}}));

  // The container's specification through the device-plug-in injector, saved as config.json.
  const std::string bundle_dir = dir / "bundle";
  ASSERT_TRUE(container::testing::MakeBusyboxRootfs(bundle_dir));
  // Fields 1, 5, 6 and 10 of the squeezed listing are mode, major, minor and name. Opening
  // /dev/fuse for reading and writing tests the cgroup rule, not just the mount. The last command
  // prints bytes 2 to 4 of the library, the letters of the ELF magic without the unprintable byte
  // before them.
  const std::string script =
      "busybox ls -l /dev/fuse /dev/kmsg | busybox tr -s ' ' | busybox cut -d ' ' -f 1,5,6,10;"
      "exec 3<>/dev/fuse && echo fuse opened;"
      "busybox ls /dev/net/tun /dev/loop-control 2>&1;"
      "cat /etc/fpga/firmware.bin;"
      "echo FPGA_HOME=$FPGA_HOME PATH=$PATH;"
      "busybox head -c 4 /usr/lib/fpga/libz.so.1 | busybox tail -c 3; echo";
  auto spec = std::make_shared<specs::Spec>(
      container::testing::BaseSpec(bundle_dir, {"/bin/busybox", "sh", "-c", script}));
  spec->linux->cgroups_path = "/orbweave/" + lease.ID;
  // Taken before the injection, so that only the mounts it adds are compared below.
  const std::size_t base_mounts = spec->mounts.size();
  ocibundle::ImageConfig image;
  // The image's own PATH lets the test see the process's and the image's values joined.
  image.env = {"PATH=/image/bin"};
  ocibundle::testing::DirBundle bundle(bundle_dir, spec, image);
  auto injected = ocibundle::injector::DevicePluginInjector(resources->get(), lease)
                      .Inject(bundle, dir / "writable");
  ASSERT_TRUE(injected.has_value()) << injected.error().Text();
  ASSERT_TRUE(ocispec::Generator::New(spec.get()).SaveToFile(bundle_dir + "/config.json"));

  json config = json::parse(ow::testing::ReadFile(bundle_dir + "/config.json"));
  json mounts = json::array();
  for (std::size_t i = base_mounts; i < config["mounts"].size(); ++i) {
    mounts.push_back(config["mounts"][i]);
  }
  // The order follows Config: device nodes, then files, then libraries. The node for every
  // container is collected before the leased one, but sorting by path puts /dev/fuse ahead of
  // /dev/kmsg.
  EXPECT_EQ(mounts, json::parse(fmt::format(R"([
    {{"destination": "/dev/fuse", "type": "bind", "source": "/dev/fuse", "options": ["bind"]}},
    {{"destination": "/dev/kmsg", "type": "bind", "source": "/dev/kmsg", "options": ["bind"]}},
    {{"destination": "/etc/fpga/firmware.bin", "type": "bind", "source": "{}",
      "options": ["bind", "ro"]}},
    {{"destination": "/usr/lib/fpga/libz.so.1", "type": "bind",
      "source": "/lib/x86_64-linux-gnu/libz.so.1", "options": ["bind", "ro"]}}
  ])",
                                            firmware)));
  // The first rule denies everything; the other two open 10:229, /dev/fuse, and 1:11, /dev/kmsg,
  // for reading and writing but not for mknod.
  EXPECT_EQ(config["linux"]["resources"]["devices"], json::parse(R"([
    {"allow": false, "access": "rwm"},
    {"allow": true, "type": "c", "major": 10, "minor": 229, "access": "rw"},
    {"allow": true, "type": "c", "major": 1, "minor": 11, "access": "rw"}
  ])"));
  // PATH keeps its place in the list and gets a new value, while FPGA_HOME is appended, although
  // the plug-in sets FPGA_HOME first.
  EXPECT_EQ(config["process"]["env"],
            json::parse(
                R"(["TERM=xterm", "PATH=/opt/fpga/bin:/bin:/image/bin", "FPGA_HOME=/opt/fpga"])"));

  // The container sees the leased nodes, and only those.
  lib::ocirt::CrunConfig crun_config;
  crun_config.root = dir / "crun";
  auto crun = lib::ocirt::Crun::New(crun_config);
  ASSERT_TRUE(crun.has_value()) << crun.error().Text();
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd out_r(p[0]), out_w(p[1]);
  // Output and errors share one pipe, so the messages of the failing ls land between the other
  // lines in the order they were written.
  auto child = (*crun)->Create(lease.ID, bundle_dir, "", {.out = out_w.Get(), .err = out_w.Get()});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  // While the test holds its own write end, the pipe never reaches its end and ReadAll would run
  // to its full limit.
  out_w.Reset();
  auto started = (*crun)->Start(lease.ID);
  // Not an ASSERT, so a failed start still goes on to delete the container.
  EXPECT_TRUE(started.has_value()) << started.error().Text();
  // Reading comes before waiting, so the container can't block on a full pipe while the test waits
  // for it to exit.
  const std::string output = started ? ReadAll(out_r.Get(), 60s) : "";
  auto status = child->Wait(60s);
  (void)(*crun)->Delete(lease.ID, true);
  // Checked only after Delete, so that a failed wait doesn't leave the container behind.
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ(output, fmt::format("crw------- 10, 229 /dev/fuse\n"
                                "crw-r--r-- 1, 11 /dev/kmsg\n"
                                "fuse opened\n"
                                "ls: /dev/net/tun: No such file or directory\n"
                                "ls: /dev/loop-control: No such file or directory\n"
                                "fpga-firmware\n"
                                "FPGA_HOME=/opt/fpga PATH=/opt/fpga/bin:/bin:/image/bin\n"
                                "ELF\n"));

  // Releasing gives back exactly the lease's devices: fpga0 of the fpga name, not the dsp
  // name's device of the same identifier.
  (*resources)->Release(lease.ID, lease.Resource.get());
  // The fpga name is back to 1 + 1 = 2, while the dsp name stays at 0 because its lease is still
  // held.
  EXPECT_EQ(devices->GetFreeDevicesCount(), (DeviceCounts{{kDsp, 0}, {kFpga, 2}}));
  (*resources)->Release(dsp.ID, dsp.Resource.get());
  EXPECT_EQ(devices->GetFreeDevicesCount(), (DeviceCounts{{kDsp, 1}, {kFpga, 2}}));
}

}  // namespace
}  // namespace ow::device::plugin::staticloader
