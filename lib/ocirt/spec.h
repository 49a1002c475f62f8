// The OCI runtime specification (config.json of a bundle) as C++ values, in the
// field order and JSON names of the specification's reference Go types
// (version 1.0.2-dev), and their JSON forms.
//
// Encoding gives the exact bytes the reference types give through Go's
// encoding/json: fields in declaration order, "omitempty" fields left out when
// empty, map keys sorted, <, > and & escaped, one tab per indentation level.
// Only the Linux platform is modelled; other platforms' sections are dropped
// when a document is decoded.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace ow::lib::ocirt::specs {

inline constexpr std::string_view kVersion = "1.0.2-dev";

struct Box {
  uint64_t height = 0;
  uint64_t width = 0;
};

struct User {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::optional<uint32_t> umask;
  std::vector<uint32_t> additional_gids;
  std::string username;
};

struct LinuxCapabilities {
  std::vector<std::string> bounding, effective, inheritable, permitted, ambient;
};

struct POSIXRlimit {
  std::string type;
  uint64_t hard = 0;
  uint64_t soft = 0;
};

struct Process {
  bool terminal = false;
  std::optional<Box> console_size;
  User user;
  std::vector<std::string> args;
  std::string command_line;
  std::vector<std::string> env;
  std::string cwd;
  std::optional<LinuxCapabilities> capabilities;
  std::vector<POSIXRlimit> rlimits;
  bool no_new_privileges = false;
  std::string apparmor_profile;
  std::optional<int64_t> oom_score_adj;
  std::string selinux_label;
};

struct Root {
  std::string path;
  bool readonly = false;
};

struct Mount {
  std::string destination;
  std::string type;
  std::string source;
  std::vector<std::string> options;
};

struct Hook {
  std::string path;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::optional<int64_t> timeout;
};

struct Hooks {
  std::vector<Hook> prestart, create_runtime, create_container, start_container, poststart,
      poststop;
};

struct LinuxIDMapping {
  uint32_t container_id = 0;
  uint32_t host_id = 0;
  uint32_t size = 0;
};

struct LinuxDeviceCgroup {
  bool allow = false;
  std::string type;
  std::optional<int64_t> major;
  std::optional<int64_t> minor;
  std::string access;
};

struct LinuxMemory {
  std::optional<int64_t> limit, reservation, swap, kernel, kernel_tcp;
  std::optional<uint64_t> swappiness;
  std::optional<bool> disable_oom_killer, use_hierarchy;
};

struct LinuxCPU {
  std::optional<uint64_t> shares;
  std::optional<int64_t> quota;
  std::optional<uint64_t> burst;
  std::optional<uint64_t> period;
  std::optional<int64_t> realtime_runtime;
  std::optional<uint64_t> realtime_period;
  std::string cpus;
  std::string mems;
  std::optional<int64_t> idle;
};

struct LinuxPids {
  int64_t limit = 0;
};

struct LinuxWeightDevice {
  int64_t major = 0;
  int64_t minor = 0;
  std::optional<uint16_t> weight, leaf_weight;
};

struct LinuxThrottleDevice {
  int64_t major = 0;
  int64_t minor = 0;
  uint64_t rate = 0;
};

struct LinuxBlockIO {
  std::optional<uint16_t> weight, leaf_weight;
  std::vector<LinuxWeightDevice> weight_device;
  std::vector<LinuxThrottleDevice> throttle_read_bps_device, throttle_write_bps_device,
      throttle_read_iops_device, throttle_write_iops_device;
};

struct LinuxHugepageLimit {
  std::string pagesize;
  uint64_t limit = 0;
};

struct LinuxInterfacePriority {
  std::string name;
  uint32_t priority = 0;
};

struct LinuxNetwork {
  std::optional<uint32_t> class_id;
  std::vector<LinuxInterfacePriority> priorities;
};

struct LinuxRdma {
  std::optional<uint32_t> hca_handles, hca_objects;
};

struct LinuxResources {
  std::vector<LinuxDeviceCgroup> devices;
  std::optional<LinuxMemory> memory;
  std::optional<LinuxCPU> cpu;
  std::optional<LinuxPids> pids;
  std::optional<LinuxBlockIO> block_io;
  std::vector<LinuxHugepageLimit> hugepage_limits;
  std::optional<LinuxNetwork> network;
  std::map<std::string, LinuxRdma> rdma;
  std::map<std::string, std::string> unified;
};

struct LinuxNamespace {
  std::string type;
  std::string path;
};

struct LinuxDevice {
  std::string path;
  std::string type;
  int64_t major = 0;
  int64_t minor = 0;
  std::optional<uint32_t> file_mode;
  std::optional<uint32_t> uid, gid;
};

struct LinuxSeccompArg {
  uint64_t index = 0;
  uint64_t value = 0;
  uint64_t value_two = 0;
  std::string op;
};

struct LinuxSyscall {
  std::vector<std::string> names;
  std::string action;
  std::optional<uint64_t> errno_ret;
  std::vector<LinuxSeccompArg> args;
};

struct LinuxSeccomp {
  std::string default_action;
  std::optional<uint64_t> default_errno_ret;
  std::vector<std::string> architectures;
  std::vector<std::string> flags;
  std::string listener_path;
  std::string listener_metadata;
  std::vector<LinuxSyscall> syscalls;
};

struct LinuxIntelRdt {
  std::string clos_id;
  std::string l3_cache_schema;
  std::string mem_bw_schema;
};

struct LinuxPersonality {
  std::string domain;
  std::vector<std::string> flags;
};

struct Linux {
  std::vector<LinuxIDMapping> uid_mappings, gid_mappings;
  std::map<std::string, std::string> sysctl;
  std::optional<LinuxResources> resources;
  std::string cgroups_path;
  std::vector<LinuxNamespace> namespaces;
  std::vector<LinuxDevice> devices;
  std::optional<LinuxSeccomp> seccomp;
  std::string rootfs_propagation;
  std::vector<std::string> masked_paths;
  std::vector<std::string> readonly_paths;
  std::string mount_label;
  std::optional<LinuxIntelRdt> intel_rdt;
  std::optional<LinuxPersonality> personality;
};

struct Spec {
  std::string version;
  std::optional<Process> process;
  std::optional<Root> root;
  std::string hostname;
  std::vector<Mount> mounts;
  std::optional<Hooks> hooks;
  std::map<std::string, std::string> annotations;
  std::optional<Linux> linux;
};

// Compact JSON, as json.Marshal writes it.
std::string ToJson(const Spec& spec);
std::string ToJson(const Linux& linux);
std::string ToJson(const LinuxResources& resources);
std::string ToJson(const Process& process);

// JSON with one tab per level and no final newline, as json.MarshalIndent(v, "", "\t").
std::string ToIndentedJson(const Spec& spec);

// Go's json.Indent over compact JSON (`prefix` empty).
std::string IndentJson(std::string_view compact, std::string_view indent);

// Decoding: unknown members are ignored, a member of the wrong type fails with
// "json: cannot unmarshal ..." naming the member's path.
Result<Spec> SpecFromJson(std::string_view text);
Result<LinuxResources> ResourcesFromJson(std::string_view text);

}  // namespace ow::lib::ocirt::specs
