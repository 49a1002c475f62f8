// What the resource manager and the device plug-ins write into the OCI runtime
// specification of a container being assembled. The container's bundle
// provides it over its own specification; every operation edits that
// specification in place, creates the sections it needs when they are missing
// (linux, linux.resources, linux.resources.cpu, linux.resources.memory,
// linux.resources.devices, mounts) and overwrites earlier values.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ow::device::plugin {

// A device node given to the container: an allow rule in the device cgroup
// and a bind mount of the node at its own path.
struct DeviceNode {
  std::string path{};  // host path, also the path in the container
  char type = 'c';     // 'c' (character) or 'b' (block)
  int64_t major = 0;
  int64_t minor = 0;
  std::string access{};  // a combination of "r" and "w"; may be empty
};

// A mount of the container's specification.
struct Mount {
  std::string destination{};
  std::string type{};
  std::string source{};
  std::vector<std::string> options{};
};

// The bundle's editor implements every operation. The operations after AddDevice have
// defaults that change and report nothing, for editors that only record what the resource
// manager sets.
class RuntimeSpecEditor {
 public:
  virtual ~RuntimeSpecEditor();
  // linux.resources.cpu.cpus: the cpuset's CPU list ("0-3,8").
  virtual void SetCpusetCpus(const std::string& cpus) = 0;
  // linux.resources.cpu.mems: the cpuset's memory-node list.
  virtual void SetCpusetMems(const std::string& mems) = 0;
  // linux.resources.memory.limit, in bytes.
  virtual void SetMemoryLimit(int64_t bytes) = 0;
  // Appends the node's allow rule to linux.resources.devices and its bind mount
  // (type "bind", options "bind") to the mounts.
  virtual void AddDevice(const DeviceNode& node) = 0;
  // Appends a mount.
  virtual void AddMount(Mount) {}
  // Appends the allow rule of a block or character device file to linux.resources.devices,
  // with the read and write access its mode grants the container's process user; another
  // kind of file adds nothing.
  virtual void AddDeviceCgroup(const struct stat&) {}
  // The value of the first "name=" entry of the process environment, if there is one.
  virtual std::optional<std::string> GetProcessEnv(std::string_view) const { return std::nullopt; }
  // Replaces the first "name=" entry of the process environment, or appends one.
  virtual void AddProcessEnv(std::string_view, std::string_view) {}
  // The environment of the container's image configuration ("NAME=value" entries).
  virtual std::vector<std::string> ImageEnv() const { return {}; }
};

}  // namespace ow::device::plugin
