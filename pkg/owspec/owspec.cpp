/*
 * Builds the base container spec from constants alone. The mount list comes from two parts matched
 * by position: a table of destinations, types and sources, and a switch that gives the options for
 * the same index.
 */
#include "pkg/owspec/owspec.h"

#include <array>
#include <string_view>

namespace ow::owspec {
namespace specs = lib::ocirt::specs;

namespace {

struct MountTemplate {
  std::string_view destination, type, source;
};
// Runtimes mount in list order, so /dev must stay ahead of /dev/pts, /dev/shm and /dev/mqueue, or
// its tmpfs would hide them. Moving an entry also means renumbering the cases in MountOptions.
constexpr std::array<MountTemplate, 7> kMounts = {{
    {"/proc", "proc", "proc"},
    {"/dev", "tmpfs", "tmpfs"},
    {"/dev/pts", "devpts", "devpts"},
    {"/dev/shm", "tmpfs", "shm"},
    {"/dev/mqueue", "mqueue", "mqueue"},
    {"/sys", "sysfs", "sysfs"},
    {"/sys/fs/cgroup", "cgroup", "cgroup"},
}};

std::vector<std::string> MountOptions(size_t index) {
  switch (index) {
    case 1:
      return {"nosuid", "strictatime", "mode=755", "size=65536k"};
    case 2:
      return {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"};
    case 3:
      return {"nosuid", "nodev", "mode=1777"};
    case 4:
      return {"nosuid", "noexec", "nodev"};
    case 5:
      return {"nosuid", "noexec", "nodev", "ro"};
    case 6:
      return {"nosuid", "noexec", "nodev", "relatime", "ro"};
    // Index 0, /proc, lands here and gets no options, as would a new table row without a case.
    default:
      return {};
  }
}

}  // namespace

void Default(specs::Spec& spec) {
  // Clears fields not set below, such as hostname and annotations, and empties mounts before the
  // loop appends to it.
  spec = specs::Spec{};
  spec.version = std::string(specs::kVersion);
  spec.root = specs::Root{"/tmp/bundle", false};

  specs::Process process;
  process.args = {"sh"};
  process.env = {"TERM=xterm"};
  process.cwd = "/";
  process.no_new_privileges = true;
  process.rlimits = {{"RLIMIT_NOFILE", 1024, 1024}};
  spec.process = std::move(process);

  for (size_t i = 0; i < kMounts.size(); ++i) {
    spec.mounts.push_back({std::string(kMounts[i].destination), std::string(kMounts[i].type),
                           std::string(kMounts[i].source), MountOptions(i)});
  }

  specs::Linux linux;
  linux.masked_paths = {"/proc/acpi",        "/proc/asound",        "/proc/kcore",
                        "/proc/keys",        "/proc/latency_stats", "/proc/timer_list",
                        "/proc/timer_stats", "/proc/sched_debug",   "/sys/firmware",
                        "/proc/scsi"};
  linux.readonly_paths = {"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"};
  specs::LinuxResources resources;
  // With no type, major or minor, the rule is not narrowed to particular devices.
  resources.devices = {{false, "", std::nullopt, std::nullopt, "rwm"}};
  linux.resources = std::move(resources);
  // An empty path asks for a new namespace instead of joining an existing one.
  linux.namespaces = {{"pid", ""}, {"ipc", ""}, {"mount", ""}};
  spec.linux = std::move(linux);
}

}  // namespace ow::owspec
