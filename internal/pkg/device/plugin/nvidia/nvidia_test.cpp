/*
 * Runs the NVIDIA plug-in against fake device nodes, a fake linker cache and fake tools, and then
 * against the real host. The fixture writes plain files to a temporary directory; a forked child
 * with its own mount namespace binds them over the fixed system paths, runs the plug-in and sends
 * a text transcript back through a pipe. The parent compares that transcript as one string, since
 * gtest assertions made in the child would not count in the parent. The last test uses no private
 * mounts and goes through the automatic loader and the device manager.
 */
#include "internal/pkg/device/plugin/nvidia/nvidia.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "internal/pkg/device/device.h"
#include "internal/pkg/device/plugin/loader/auto/auto.h"
#include "tests/support/device_plugin_testing.h"
#include "tests/support/ldcache_testing.h"
#include "tests/support/testing.h"

namespace ow::device::plugin::nvidia {
namespace {

using plugin::testing::Recorder;
using ::testing::ElementsAre;

// Runs `body` in a forked child with a mount namespace of its own, after `setup` there; returns
// what `body` returned, or why it could not run. The host's mounts are never touched.
std::string InPrivateMounts(const std::function<std::string()>& setup,
                            const std::function<std::string()>& body) {
  int fds[2];
  // Close-on-exec keeps a program started by the body from inheriting the write end; if it
  // outlived the child, the parent's read loop would not see end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    // The order matters: a new namespace first, then private propagation. Where / is a shared
    // mount, as is usual under systemd, the mounts made by setup would otherwise spread back to
    // the host.
    if (::unshare(CLONE_NEWNS) != 0) {
      out = "unshare: " + std::string(strerror(errno));
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out = "making / private: " + std::string(strerror(errno));
    } else if (out = setup(); out.empty()) {
      // Runs only when setup returned an empty string, which stands for success throughout these
      // helpers.
      out = body();
    } else {
      out = "setup: " + out;
    }
    // A write to a pipe may take fewer bytes than asked, so the loop resumes at the first unsent
    // byte.
    for (std::size_t done = 0; done < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Read to end of file before waiting: a child whose transcript is larger than the pipe's buffer
  // blocks in write, and a parent already in waitpid would then wait forever. End of file comes
  // only because the parent has closed its own write end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal does not count as exited; whatever it wrote before that is kept in
  // the message.
  if (!WIFEXITED(status)) return "child ended abnormally: " + out;
  return out;
}

// Reads errno when called, so it has to follow the failing call directly.
std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

std::string Node(const char* path, mode_t type, unsigned maj, unsigned min) {
  if (::mknod(path, type | 0666, makedev(maj, min)) != 0)
    return Errno(std::string("mknod ") + path);
  return "";
}

// The last entry ends in a newline too, so joined lists can be concatenated and still equal one
// joined list.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// Prepares the files in the parent, where their paths stay available for the expected transcript;
// the mounting is left to Setup, which must run in the child.
class NvidiaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OW_REQUIRE_ROOT("needs root for mount namespaces and device nodes");
    lib_cuda_ = fixture_.WriteFile("lib64/libcuda.so.1", "elf");
    lib_ml_ = fixture_.WriteFile("lib64/libnvidia-ml.so.1", "elf");
    lib_ml_other_ = fixture_.WriteFile("other/libnvidia-ml.so.1", "elf");
    const std::string i386 = fixture_.WriteFile("lib32/libcuda.so.1", "elf");
    const std::string arm = fixture_.WriteFile("aarch64/libcuda.so.1", "elf");
    const std::string libc = fixture_.WriteFile("lib64/libc.so.6", "elf");
    // Only entries flagged 0x0303 are expected as mounts, so the lib32 and aarch64 copies of
    // libcuda drop out. So do libc.so.6, which is no NVIDIA library, and gone.so, whose file is
    // not written. libnvidia-ml.so.1 is listed twice with different files, and both are expected,
    // in cache order.
    cache_ = fixture_.WriteFile("ld.so.cache",
                                ldcache::testing::BuildCache({
                                    {0x0303, "libnvidia-ml.so.1", lib_ml_},
                                    {0x0003, "libcuda.so.1", i386},
                                    {0x0a03, "libcuda.so.1", arm},
                                    {0x0303, "libcuda.so.1", lib_cuda_},
                                    {0x0303, "libc.so.6", libc},
                                    {0x0303, "libnvidia-ml.so.1", lib_ml_other_},
                                    {0x0303, "libnvidia-cfg.so.1", fixture_ / "lib64/gone.so"},
                                }));
    tool_ = fixture_.WriteFile("tools/nvidia-smi", "#!/bin/sh\n", 0755);
    fixture_.WriteFile("tools/nvidia-persistenced", "#!/bin/sh\n", 0755);
    socket_ = fixture_.WriteFile("run/nvidia-persistenced/socket", "");
  }

  // A tmpfs /dev with fixture nodes, the fixture cache over /etc/ld.so.cache, stand-in tools
  // in /usr/local/sbin (first on the agent's search path) and the persistence daemon's socket.
  std::string Setup() const {
    // Mounted before any node is made: it hides the host's own /dev, so real cards cannot change
    // the result and the nodes vanish with the namespace.
    if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) return Errno("tmpfs /dev");
    // Of these, nvidia0 and nvidia2 should be offered as cards, nvidiactl, nvidia-modeset and
    // nvidia-uvm should be added as controllers, and nvidia1x should show up nowhere.
    for (const auto& [path, maj, min] : std::vector<std::tuple<const char*, unsigned, unsigned>>{
             {"/dev/nvidia0", 195, 0},
             {"/dev/nvidia2", 195, 2},
             {"/dev/nvidia1x", 195, 1},  // not a card number
             {"/dev/nvidiactl", 195, 255},
             {"/dev/nvidia-modeset", 195, 254},
             {"/dev/nvidia-uvm", 4000, 300000},  // numbers beyond 8 and 12 bits
         }) {
      if (auto e = Node(path, S_IFCHR, maj, min); !e.empty()) return e;
    }
    // This directory, the dangling link and the fifo have names like a controller's but must be
    // missing from the transcript, without making Init or Config fail.
    if (::mkdir("/dev/nvidia-caps", 0755) != 0) return Errno("mkdir");  // a directory
    if (::symlink("/dev/nothing", "/dev/nvidia-dangling") != 0) return Errno("symlink");
    if (::mkfifo("/dev/nvidia-fifo", 0600) != 0) return Errno("mkfifo");  // not a char device
    // A bind mount needs an existing target, so this fails on a host without /etc/ld.so.cache.
    if (::mount(cache_.c_str(), "/etc/ld.so.cache", nullptr, MS_BIND, nullptr) != 0) {
      return Errno("binding the cache");
    }
    if (::mount((fixture_ / "tools").c_str(), "/usr/local/sbin", nullptr, MS_BIND, nullptr) != 0) {
      return Errno("binding the tools");
    }
    // The transcript names the socket under /var/run, which relies on the usual link from there to
    // /run.
    if (::mount((fixture_ / "run").c_str(), "/run", nullptr, MS_BIND, nullptr) != 0) {
      return Errno("binding /run");
    }
    return "";
  }

  ow::testing::TempDir fixture_;
  // Paths as the host sees them; the library paths are also the sources in the expected mount
  // lines.
  std::string lib_cuda_, lib_ml_, lib_ml_other_, cache_, tool_, socket_;
};

// One child runs discovery, a request for two cards, an unknown card and a missing cache. The last
// step hides /etc, so nothing that needs it may follow.
TEST_F(NvidiaTest, InitAndConfigWithFixtureNodes) {
  std::string out = InPrivateMounts(
      [this] { return Setup(); },
      [] {
        // With POSIXLY_CORRECT, "[^0-9]" would take cards for controllers.
        ::setenv("POSIXLY_CORRECT", "1", 1);
        Plugin plugin;
        auto table = plugin.Init();
        if (!table) return "init: " + table.error().Text();
        std::vector<std::string> lines;
        // The table is a std::map, so names come out sorted, with the devices of each in the
        // plug-in's order; that keeps the transcript stable.
        for (const auto& [name, devices] : *table) {
          for (const auto& d : devices) {
            lines.push_back(fmt::format("device {} {} numa={} consumable={}", name, d.id,
                                        d.numa_node, d.consumable));
          }
        }
        Recorder spec;
        // LD_LIBRARY_PATH is set in both the process and the image environment to show how they
        // combine: /gpu-libs first, then /opt/lib, then /image/lib.
        spec.env = {"PATH=/bin", "LD_LIBRARY_PATH=/opt/lib"};
        spec.image_env = {"HOME=/", "LD_LIBRARY_PATH=/image/lib"};
        // Asks for the cards in reverse of the table's order. The result must keep the request's
        // order: rule 195:2 before 195:0, and NVIDIA_VISIBLE_DEVICES=2,0.
        if (auto r = plugin.Config({"/dev/nvidia2", "/dev/nvidia0"}, spec); !r) {
          return "config: " + r.error().Text();
        }
        for (const auto& m : spec.mounts) lines.push_back("mount " + m);
        for (const auto& r : spec.rules) lines.push_back("rule " + r);
        for (const auto& e : spec.env) lines.push_back("env " + e);

        // The known card comes first, so its rule is already written when nvidia7 fails. Config
        // does not roll back, hence the one rule kept; a specification is not usable after an
        // error.
        Recorder unknown;
        auto failed = plugin.Config({"/dev/nvidia0", "/dev/nvidia7"}, unknown);
        lines.push_back(failed ? "unknown card accepted" : "unknown: " + failed.error().Text());
        lines.push_back(fmt::format("unknown kept {} rules", unknown.rules.size()));

        // Without a cache the container can't get the libraries: it is not created.
        ::umount("/etc/ld.so.cache");
        ::mount("tmpfs", "/etc", "tmpfs", 0, nullptr);
        // An empty tmpfs now covers /etc in this namespace, so opening the cache fails with "no
        // such file or directory".
        Recorder no_cache;
        auto r = plugin.Config({"/dev/nvidia0"}, no_cache);
        lines.push_back(r ? "no cache accepted" : "no cache: " + r.error().Text());
        return Join(lines);
      });
  const std::string smi = tool_;
  // The order is part of the check: tools, socket, libraries, requested cards, controllers.
  // Controllers are expected in byte order of their names, where '-' sorts before 'c', so
  // nvidia-modeset and nvidia-uvm precede nvidiactl although Setup makes nvidiactl first.
  EXPECT_EQ(out, Join({
                     "device nvidia.com/gpu /dev/nvidia0 numa=-1 consumable=false",
                     "device nvidia.com/gpu /dev/nvidia2 numa=-1 consumable=false",
                     "mount /usr/local/sbin/nvidia-smi -> /usr/sbin/nvidia-smi (bind bind ro)",
                     "mount /usr/local/sbin/nvidia-persistenced -> /usr/sbin/nvidia-persistenced "
                     "(bind bind ro)",
                     "mount /var/run/nvidia-persistenced/socket -> "
                     "/var/run/nvidia-persistenced/socket (bind bind)",
                     "mount " + lib_ml_ + " -> /gpu-libs/libnvidia-ml.so.1 (bind bind ro)",
                     "mount " + lib_cuda_ + " -> /gpu-libs/libcuda.so.1 (bind bind ro)",
                     "mount " + lib_ml_other_ + " -> /gpu-libs/libnvidia-ml.so.1 (bind bind ro)",
                     "mount /dev/nvidia2 -> /dev/nvidia2 (bind bind)",
                     "mount /dev/nvidia0 -> /dev/nvidia0 (bind bind)",
                     "mount /dev/nvidia-modeset -> /dev/nvidia-modeset (bind bind)",
                     "mount /dev/nvidia-uvm -> /dev/nvidia-uvm (bind bind)",
                     "mount /dev/nvidiactl -> /dev/nvidiactl (bind bind)",
                     "rule c 195:2 rw",
                     "rule c 195:0 rw",
                     "rule c 195:254 rw",
                     "rule c 4000:300000 rw",
                     "rule c 195:255 rw",
                     "env PATH=/bin",
                     "env LD_LIBRARY_PATH=/gpu-libs:/opt/lib:/image/lib",
                     "env NVIDIA_VISIBLE_DEVICES=2,0",
                     "unknown: device ID /dev/nvidia7 not found",
                     "unknown kept 1 rules",
                     "no cache: while opening /etc/ld.so.cache: open /etc/ld.so.cache: no such "
                     "file or directory",
                 }));
}

// LD_LIBRARY_PATH starts with /gpu-libs also when nothing else sets it; a lease without cards
// still gets every controller.
TEST_F(NvidiaTest, EnvironmentWithoutOtherValues) {
  std::string out = InPrivateMounts([this] { return Setup(); },
                                    [] {
                                      Plugin plugin;
                                      if (auto t = plugin.Init(); !t) return t.error().Text();
                                      Recorder spec;
                                      // An empty request is valid: NVIDIA_VISIBLE_DEVICES is still
                                      // set, to an empty value, and no card gets a rule.
                                      if (auto r = plugin.Config({}, spec); !r)
                                        return r.error().Text();
                                      return Join(spec.env) + Join(spec.rules);
                                    });
  EXPECT_EQ(out, Join({"LD_LIBRARY_PATH=/gpu-libs", "NVIDIA_VISIBLE_DEVICES=", "c 195:254 rw",
                       "c 4000:300000 rw", "c 195:255 rw"}));
}

// This host has no GPU: the automatic loader's plug-in offers the name without devices, and
// the device manager refuses a GPU request as an unknown device.
TEST(NvidiaHost, GpuRequestRefusedWithoutCards) {
  auto loader = autoloader::NewPluginLoader();
  ASSERT_TRUE(loader.has_value());
  EXPECT_EQ((*loader)->Name(), "auto");
  // Stop has to succeed even on a loader that was not started.
  EXPECT_TRUE((*loader)->Stop().has_value());
  auto plugins = (*loader)->Start();
  ASSERT_TRUE(plugins.has_value());
  ASSERT_EQ(plugins->size(), 1u);
  auto table = plugins->front()->Init();
  ASSERT_TRUE(table.has_value()) << table.error().Text();
  ASSERT_EQ(table->count(kResourceName), 1u);
  // The refusal checked below holds only where no card is offered, so a host with cards skips the
  // rest.
  if (!table->at(kResourceName).empty()) GTEST_SKIP() << "this host has NVIDIA cards";

  auto manager = NewDeviceManager({*loader});
  ASSERT_TRUE(manager->Init().has_value());
  // A name offered with an empty device list does not appear among the manager's totals.
  EXPECT_FALSE(manager->GetTotalDevicesCount().contains(kResourceName));
  orbweave::api::v1::Resource request;
  (*request.mutable_devices())[kResourceName] = 1;
  auto got = manager->Acquire("gpu-lease", &request, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "allocation failed for nvidia.com/gpu: no such device");
  // The kind is checked besides the text, since callers can test it without parsing the message.
  EXPECT_TRUE(got.error().Is(kErrNoSuchDevice));
}

}  // namespace
}  // namespace ow::device::plugin::nvidia
