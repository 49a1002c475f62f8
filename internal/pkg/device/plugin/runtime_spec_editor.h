// What the resource manager and the device plug-ins write into the OCI runtime
// specification of a container being assembled. The container's bundle
// provides it over its own specification; every operation edits that
// specification in place, creates the sections it needs when they are missing
// (linux, linux.resources, linux.resources.cpu, linux.resources.memory,
// linux.resources.devices, mounts) and overwrites earlier values.
#pragma once

#include <cstdint>
#include <string>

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
};

}  // namespace ow::device::plugin
