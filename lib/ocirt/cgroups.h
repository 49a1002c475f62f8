// The cgroups of one container as the runtime makes them, for taking down what a runtime run
// left when it was killed: its container's processes may wait there for good (on a device a
// link in the image led to, say), holding the container's mounts and loop device.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace ow::lib::ocirt {

// The container's directory in every cgroup hierarchy mounted here that holds one: the
// specification's cgroupsPath below each mount point, or under the systemd driver
// ("slice:prefix:name") the scope's directory below the slice's.
std::vector<std::string> ContainerCgroupDirs(const std::string& cgroups_path, bool systemd);

// Kills every process in `dirs` until they are empty (or `bound` has passed), then removes
// the directories.
void KillCgroups(const std::vector<std::string>& dirs, std::chrono::milliseconds bound);

}  // namespace ow::lib::ocirt
