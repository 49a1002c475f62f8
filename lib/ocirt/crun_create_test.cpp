// A crun create that passes its time limit: crun is killed, and so is what it made, the
// container's processes in its cgroups, with the cgroups themselves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/base/fs.h"
#include "lib/base/random.h"
#include "lib/ocirt/cgroups.h"
#include "lib/ocirt/crun.h"
#include "tests/support/testing.h"

namespace ow::lib::ocirt {
namespace {

using namespace std::chrono_literals;
using ow::testing::TempDir;

constexpr char kCrun[] = "/usr/bin/crun";
constexpr char kBusybox[] = "/bin/busybox";

// A bundle whose init never gets past its set-up: without HOME crun reads the container's
// /etc/passwd, here a link to the pty multiplexer, where a read waits for ever.
Result<> MakeBlockingBundle(const std::string& bundle, const std::string& cgroup) {
  namespace fs = std::filesystem;
  // The root file system sits inside the bundle, so the relative path "rootfs" in the spec below
  // resolves to it.
  const std::string root = bundle + "/rootfs";
  std::error_code ec;
  for (const char* d : {"/bin", "/proc", "/dev", "/sys", "/etc"}) {
    fs::create_directories(root + d, ec);
  }
  fs::copy_file(kBusybox, root + "/bin/busybox", ec);
  if (ec) return Fail("copy busybox: " + ec.message());
  fs::create_symlink("/dev/ptmx", root + "/etc/passwd", ec);
  if (ec) return Fail("symlink: " + ec.message());
  // The environment holds PATH alone on purpose: with a HOME entry crun would have no need to read
  // /etc/passwd, the create would not block and the time limit would not be reached. The sleep is
  // therefore not expected to start.
  nlohmann::json spec = {
      {"ociVersion", "1.0.2"},
      {"process",
       {{"terminal", false},
        {"user", {{"uid", 0}, {"gid", 0}}},
        {"args", {"/bin/busybox", "sleep", "60"}},
        {"env", {"PATH=/bin"}},
        {"cwd", "/"}}},
      {"root", {{"path", "rootfs"}, {"readonly", true}}},
      {"mounts",
       {{{"destination", "/proc"}, {"type", "proc"}, {"source", "proc"}},
        {{"destination", "/dev"},
         {"type", "tmpfs"},
         {"source", "tmpfs"},
         {"options", {"nosuid", "strictatime", "mode=755", "size=65536k"}}},
        {{"destination", "/dev/pts"},
         {"type", "devpts"},
         {"source", "devpts"},
         {"options", {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620"}}}}},
      {"linux",
       {{"cgroupsPath", cgroup},
        {"namespaces", {{{"type", "pid"}}, {{"type", "mount"}}, {{"type", "ipc"}}}}}}};
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before crun is asked to read it.
  std::ofstream(bundle + "/config.json") << spec.dump();
  return {};
}

TEST(CrunCreate, PastItsTimeLimitTheContainerGoesWithCrun) {
  OW_REQUIRE_ROOT("containers need root");
  OW_REQUIRE_PROGRAM(kCrun);
  OW_REQUIRE_PROGRAM(kBusybox);
  ASSERT_TRUE(StartReaper());
  TempDir dir;
  // The cgroup made from this id is visible to the whole host, unlike the state under the
  // temporary directory, so a random part keeps runs from meeting each other's leftovers.
  const std::string id = "timeout-" + std::to_string(ThreadRandom()() % 1000000);
  const std::string cgroup = "/ow-crun-test-" + id;
  const std::string bundle = dir / "bundle";
  ASSERT_TRUE(MakeBlockingBundle(bundle, cgroup).has_value());
  CrunConfig config;
  config.root = dir / "state";
  config.shared_dirs = {dir.Path()};
  // Short enough for a test, against the default of 60000 ms, yet it must leave crun time to make
  // the cgroups whose removal is checked below.
  config.call_timeout = 2s;
  auto crun = Crun::New(config);
  ASSERT_TRUE(crun.has_value()) << crun.error().Text();

  const auto start = std::chrono::steady_clock::now();
  // The empty socket goes with "terminal": false in the spec, and the default Stdio holds -1 three
  // times, which means /dev/null.
  auto created = (*crun)->Create(id, bundle, "", {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().Is(kErrTimedOut)) << created.error().Text();
  // The time limit and the take-down's own bound.
  EXPECT_LT(took, 2s + 5s + 3s);
  // front() is evaluated only when the expectation fails, that is when the list has at least one
  // entry.
  EXPECT_TRUE(ContainerCgroupDirs(cgroup, false).empty())
      << "left: " << ContainerCgroupDirs(cgroup, false).front();
  (void)(*crun)->Delete(id, true);
}

// Where crun puts a container's cgroup under each driver, below every hierarchy.
TEST(CrunCreate, CgroupDirectoriesOfBothDrivers) {
  TempDir dir;
  const std::string name = "owcgroupdirs" + std::to_string(ThreadRandom()() % 1000000);
  std::string hierarchy;
  // With several hierarchies mounted the last one listed wins; one is enough, since the lookup is
  // expected to cover them all.
  for (const auto& m : ReadMountInfo()) {
    if (m.fstype == "cgroup" || m.fstype == "cgroup2") hierarchy = m.point;
  }
  OW_REQUIRE_OR_SKIP(hierarchy.empty() ? "no cgroup hierarchy" : "");
  OW_REQUIRE_ROOT("cgroups are made by root");
  const std::string plain = hierarchy + "/" + name;
  // In systemd's naming a dash in a slice name means nesting, so machine-NAME.slice lies inside
  // machine.slice. The scope joins the other two fields: "machine-NAME.slice:p:c" ends in
  // p-c.scope.
  const std::string scope = hierarchy + "/machine.slice/machine-" + name + ".slice/p-c.scope";
  ASSERT_EQ(::mkdir(plain.c_str(), 0755), 0);
  std::filesystem::create_directories(scope);
  auto has = [](const std::vector<std::string>& dirs, const std::string& dir) {
    return std::find(dirs.begin(), dirs.end(), dir) != dirs.end();
  };
  EXPECT_TRUE(has(ContainerCgroupDirs("/" + name, false), plain));
  EXPECT_TRUE(has(ContainerCgroupDirs("machine-" + name + ".slice:p:c", true), scope));
  // Neither path may yield a directory: "/" is the hierarchy's own root, and "/x/../.." climbs
  // above it. Results of this lookup are meant for KillCgroups, which would then reach processes
  // far outside one container.
  EXPECT_TRUE(ContainerCgroupDirs("/", false).empty());
  EXPECT_TRUE(ContainerCgroupDirs("/x/../..", false).empty());
  // No process was put into either cgroup, so this checks the removal of the directories. The
  // parent slices are not in the list and are removed separately below, innermost first, as rmdir
  // refuses a directory that still has children.
  KillCgroups({plain, scope}, 1s);
  EXPECT_FALSE(std::filesystem::exists(plain));
  EXPECT_FALSE(std::filesystem::exists(scope));
  ::rmdir((hierarchy + "/machine.slice/machine-" + name + ".slice").c_str());
  ::rmdir((hierarchy + "/machine.slice").c_str());  // only when it was ours and is empty
}

}  // namespace
}  // namespace ow::lib::ocirt
