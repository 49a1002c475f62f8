/*
 * Turns a container's cgroups path into the directories it has under the mounted cgroup
 * hierarchies, and empties and removes such directories. The path is first made relative to a
 * mount point, then tried below each cgroup mount, and only directories that exist are returned.
 * The kill takes such a list, so a path that resolves to nothing gives it nothing to do.
 */
#include "lib/ocirt/cgroups.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "lib/base/fs.h"
#include "lib/base/process.h"

namespace ow::lib::ocirt {
namespace {

// "machine-orbweave-x.slice" lies in machine.slice/machine-orbweave.slice, as systemd nests
// slices by the dashes of their names.
std::string SlicePath(const std::string& slice) {
  if (slice.empty() || slice == "-.slice") return "";
  const std::string name = slice.substr(0, slice.size() - std::string(".slice").size());
  std::string path;
  for (std::size_t dash = name.find('-'); dash != std::string::npos;
       dash = name.find('-', dash + 1)) {
    path += "/" + name.substr(0, dash) + ".slice";
  }
  return path + "/" + slice;
}

// With systemd, "machine-x.slice:crun:42" gives "/machine.slice/machine-x.slice/crun-42.scope";
// fewer than two colons give an empty path.
std::string RelativePath(const std::string& cgroups_path, bool systemd) {
  if (!systemd) return cgroups_path.starts_with('/') ? cgroups_path : "/" + cgroups_path;
  const std::size_t first = cgroups_path.find(':');
  const std::size_t second =
      first == std::string::npos ? std::string::npos : cgroups_path.find(':', first + 1);
  if (second == std::string::npos) return "";
  std::string slice = cgroups_path.substr(0, first);
  if (slice.empty()) slice = "system.slice";
  const std::string prefix = cgroups_path.substr(first + 1, second - first - 1);
  const std::string name = cgroups_path.substr(second + 1);
  return SlicePath(slice) + "/" + (prefix.empty() ? name : prefix + "-" + name) + ".scope";
}

}  // namespace

std::vector<std::string> ContainerCgroupDirs(const std::string& cgroups_path, bool systemd) {
  std::vector<std::string> dirs;
  const std::string rel = RelativePath(cgroups_path, systemd);
  // An empty path or "/" would name a hierarchy's root, and a ".." part could climb out of the
  // container's own directory: killing there would hit unrelated processes.
  if (rel.empty() || rel == "/" || rel.find("/../") != std::string::npos || rel.ends_with("/..")) {
    return dirs;
  }
  for (const auto& m : ReadMountInfo()) {
    if (m.fstype != "cgroup" && m.fstype != "cgroup2") continue;
    const std::string dir = m.point + rel;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(dir);
  }
  return dirs;
}

void KillCgroups(const std::vector<std::string>& dirs, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  (void)ow::KillCgroups(dirs, bound);
  // Killed processes leave their cgroup once the kernel has taken them down.
  for (const auto& dir : dirs) {
    // Only EBUSY is tried again. The deadline, set before the kill, is shared by all directories,
    // yet each gets at least one rmdir.
    while (::rmdir(dir.c_str()) != 0 && errno == EBUSY &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace ow::lib::ocirt
