// JSON forms of the runtime specification types: an encoder that writes what Go's
// encoding/json writes for the reference types, and a decoder over nlohmann::json.
#include <fmt/format.h>

#include <concepts>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "lib/gocompat/gocompat.h"
#include "lib/ocirt/spec.h"

namespace ow::lib::ocirt::specs {
namespace {

// ---- encoding ----

void PutString(std::string& out, std::string_view s) { gocompat::AppendJSONString(out, s); }

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

class Obj;
void Put(std::string& out, const Process& v);
void Put(std::string& out, const Linux& v);
void Put(std::string& out, const LinuxResources& v);
void Put(std::string& out, const Spec& v);

#define OW_SPEC_ENCODER(Type) void Put(std::string& out, const Type& v);
OW_SPEC_ENCODER(Box)
OW_SPEC_ENCODER(User)
OW_SPEC_ENCODER(LinuxCapabilities)
OW_SPEC_ENCODER(POSIXRlimit)
OW_SPEC_ENCODER(Root)
OW_SPEC_ENCODER(Mount)
OW_SPEC_ENCODER(Hook)
OW_SPEC_ENCODER(Hooks)
OW_SPEC_ENCODER(LinuxIDMapping)
OW_SPEC_ENCODER(LinuxDeviceCgroup)
OW_SPEC_ENCODER(LinuxMemory)
OW_SPEC_ENCODER(LinuxCPU)
OW_SPEC_ENCODER(LinuxPids)
OW_SPEC_ENCODER(LinuxWeightDevice)
OW_SPEC_ENCODER(LinuxThrottleDevice)
OW_SPEC_ENCODER(LinuxBlockIO)
OW_SPEC_ENCODER(LinuxHugepageLimit)
OW_SPEC_ENCODER(LinuxInterfacePriority)
OW_SPEC_ENCODER(LinuxNetwork)
OW_SPEC_ENCODER(LinuxRdma)
OW_SPEC_ENCODER(LinuxNamespace)
OW_SPEC_ENCODER(LinuxDevice)
OW_SPEC_ENCODER(LinuxSeccompArg)
OW_SPEC_ENCODER(LinuxSyscall)
OW_SPEC_ENCODER(LinuxSeccomp)
OW_SPEC_ENCODER(LinuxIntelRdt)
OW_SPEC_ENCODER(LinuxPersonality)
#undef OW_SPEC_ENCODER

void Put(std::string& out, const std::string& v) { PutString(out, v); }
void Put(std::string& out, bool v) { out += v ? "true" : "false"; }
template <std::integral T>
requires(!std::same_as<T, bool>) void Put(std::string& out, T v) { out += fmt::format("{}", v); }
template <class T>
void Put(std::string& out, const std::optional<T>& v) {
  if (v) {
    Put(out, *v);
  } else {
    out += "null";
  }
}
template <class T>
void Put(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ',';
    Put(out, v[i]);
  }
  out += ']';
}
template <class T>
void Put(std::string& out, const std::map<std::string, T>& v) {
  out += '{';
  bool first = true;
  for (const auto& [k, value] : v) {
    if (!first) out += ',';
    first = false;
    PutString(out, k);
    out += ':';
    Put(out, value);
  }
  out += '}';
}

template <class T>
bool Empty(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value || std::same_as<T, std::string>) {
    return v.empty();
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else {
    static_assert(std::is_arithmetic_v<T>);
    return v == 0;
  }
}

// One JSON object under construction.
class Obj {
 public:
  explicit Obj(std::string& out) : out_(out) { out_ += '{'; }
  ~Obj() { out_ += '}'; }
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;

  // A member that is always written.
  template <class T>
  Obj& F(std::string_view name, const T& v) {
    Key(name);
    Put(out_, v);
    return *this;
  }
  // A member with "omitempty".
  template <class T>
  Obj& O(std::string_view name, const T& v) {
    if (!Empty(v)) F(name, v);
    return *this;
  }

 private:
  void Key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    PutString(out_, name);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
};

void Put(std::string& out, const Box& v) { Obj(out).F("height", v.height).F("width", v.width); }
void Put(std::string& out, const User& v) {
  Obj(out)
      .F("uid", v.uid)
      .F("gid", v.gid)
      .O("umask", v.umask)
      .O("additionalGids", v.additional_gids)
      .O("username", v.username);
}
void Put(std::string& out, const LinuxCapabilities& v) {
  Obj(out)
      .O("bounding", v.bounding)
      .O("effective", v.effective)
      .O("inheritable", v.inheritable)
      .O("permitted", v.permitted)
      .O("ambient", v.ambient);
}
void Put(std::string& out, const POSIXRlimit& v) {
  Obj(out).F("type", v.type).F("hard", v.hard).F("soft", v.soft);
}
void Put(std::string& out, const Process& v) {
  Obj(out)
      .O("terminal", v.terminal)
      .O("consoleSize", v.console_size)
      .F("user", v.user)
      .O("args", v.args)
      .O("commandLine", v.command_line)
      .O("env", v.env)
      .F("cwd", v.cwd)
      .O("capabilities", v.capabilities)
      .O("rlimits", v.rlimits)
      .O("noNewPrivileges", v.no_new_privileges)
      .O("apparmorProfile", v.apparmor_profile)
      .O("oomScoreAdj", v.oom_score_adj)
      .O("selinuxLabel", v.selinux_label);
}
void Put(std::string& out, const Root& v) { Obj(out).F("path", v.path).O("readonly", v.readonly); }
void Put(std::string& out, const Mount& v) {
  Obj(out)
      .F("destination", v.destination)
      .O("type", v.type)
      .O("source", v.source)
      .O("options", v.options);
}
void Put(std::string& out, const Hook& v) {
  Obj(out).F("path", v.path).O("args", v.args).O("env", v.env).O("timeout", v.timeout);
}
void Put(std::string& out, const Hooks& v) {
  Obj(out)
      .O("prestart", v.prestart)
      .O("createRuntime", v.create_runtime)
      .O("createContainer", v.create_container)
      .O("startContainer", v.start_container)
      .O("poststart", v.poststart)
      .O("poststop", v.poststop);
}
void Put(std::string& out, const LinuxIDMapping& v) {
  Obj(out).F("containerID", v.container_id).F("hostID", v.host_id).F("size", v.size);
}
void Put(std::string& out, const LinuxDeviceCgroup& v) {
  Obj(out)
      .F("allow", v.allow)
      .O("type", v.type)
      .O("major", v.major)
      .O("minor", v.minor)
      .O("access", v.access);
}
void Put(std::string& out, const LinuxMemory& v) {
  Obj(out)
      .O("limit", v.limit)
      .O("reservation", v.reservation)
      .O("swap", v.swap)
      .O("kernel", v.kernel)
      .O("kernelTCP", v.kernel_tcp)
      .O("swappiness", v.swappiness)
      .O("disableOOMKiller", v.disable_oom_killer)
      .O("useHierarchy", v.use_hierarchy);
}
void Put(std::string& out, const LinuxCPU& v) {
  Obj(out)
      .O("shares", v.shares)
      .O("quota", v.quota)
      .O("burst", v.burst)
      .O("period", v.period)
      .O("realtimeRuntime", v.realtime_runtime)
      .O("realtimePeriod", v.realtime_period)
      .O("cpus", v.cpus)
      .O("mems", v.mems)
      .O("idle", v.idle);
}
void Put(std::string& out, const LinuxPids& v) { Obj(out).F("limit", v.limit); }
void Put(std::string& out, const LinuxWeightDevice& v) {
  Obj(out)
      .F("major", v.major)
      .F("minor", v.minor)
      .O("weight", v.weight)
      .O("leafWeight", v.leaf_weight);
}
void Put(std::string& out, const LinuxThrottleDevice& v) {
  Obj(out).F("major", v.major).F("minor", v.minor).F("rate", v.rate);
}
void Put(std::string& out, const LinuxBlockIO& v) {
  Obj(out)
      .O("weight", v.weight)
      .O("leafWeight", v.leaf_weight)
      .O("weightDevice", v.weight_device)
      .O("throttleReadBpsDevice", v.throttle_read_bps_device)
      .O("throttleWriteBpsDevice", v.throttle_write_bps_device)
      .O("throttleReadIOPSDevice", v.throttle_read_iops_device)
      .O("throttleWriteIOPSDevice", v.throttle_write_iops_device);
}
void Put(std::string& out, const LinuxHugepageLimit& v) {
  Obj(out).F("pageSize", v.pagesize).F("limit", v.limit);
}
void Put(std::string& out, const LinuxInterfacePriority& v) {
  Obj(out).F("name", v.name).F("priority", v.priority);
}
void Put(std::string& out, const LinuxNetwork& v) {
  Obj(out).O("classID", v.class_id).O("priorities", v.priorities);
}
void Put(std::string& out, const LinuxRdma& v) {
  Obj(out).O("hcaHandles", v.hca_handles).O("hcaObjects", v.hca_objects);
}
void Put(std::string& out, const LinuxResources& v) {
  Obj(out)
      .O("devices", v.devices)
      .O("memory", v.memory)
      .O("cpu", v.cpu)
      .O("pids", v.pids)
      .O("blockIO", v.block_io)
      .O("hugepageLimits", v.hugepage_limits)
      .O("network", v.network)
      .O("rdma", v.rdma)
      .O("unified", v.unified);
}
void Put(std::string& out, const LinuxNamespace& v) {
  Obj(out).F("type", v.type).O("path", v.path);
}
void Put(std::string& out, const LinuxDevice& v) {
  Obj(out)
      .F("path", v.path)
      .F("type", v.type)
      .F("major", v.major)
      .F("minor", v.minor)
      .O("fileMode", v.file_mode)
      .O("uid", v.uid)
      .O("gid", v.gid);
}
void Put(std::string& out, const LinuxSeccompArg& v) {
  Obj(out).F("index", v.index).F("value", v.value).O("valueTwo", v.value_two).F("op", v.op);
}
void Put(std::string& out, const LinuxSyscall& v) {
  Obj(out).F("names", v.names).F("action", v.action).O("errnoRet", v.errno_ret).O("args", v.args);
}
void Put(std::string& out, const LinuxSeccomp& v) {
  Obj(out)
      .F("defaultAction", v.default_action)
      .O("defaultErrnoRet", v.default_errno_ret)
      .O("architectures", v.architectures)
      .O("flags", v.flags)
      .O("listenerPath", v.listener_path)
      .O("listenerMetadata", v.listener_metadata)
      .O("syscalls", v.syscalls);
}
void Put(std::string& out, const LinuxIntelRdt& v) {
  Obj(out)
      .O("closID", v.clos_id)
      .O("l3CacheSchema", v.l3_cache_schema)
      .O("memBwSchema", v.mem_bw_schema);
}
void Put(std::string& out, const LinuxPersonality& v) {
  Obj(out).F("domain", v.domain).O("flags", v.flags);
}
void Put(std::string& out, const Linux& v) {
  Obj(out)
      .O("uidMappings", v.uid_mappings)
      .O("gidMappings", v.gid_mappings)
      .O("sysctl", v.sysctl)
      .O("resources", v.resources)
      .O("cgroupsPath", v.cgroups_path)
      .O("namespaces", v.namespaces)
      .O("devices", v.devices)
      .O("seccomp", v.seccomp)
      .O("rootfsPropagation", v.rootfs_propagation)
      .O("maskedPaths", v.masked_paths)
      .O("readonlyPaths", v.readonly_paths)
      .O("mountLabel", v.mount_label)
      .O("intelRdt", v.intel_rdt)
      .O("personality", v.personality);
}
void Put(std::string& out, const Spec& v) {
  Obj(out)
      .F("ociVersion", v.version)
      .O("process", v.process)
      .O("root", v.root)
      .O("hostname", v.hostname)
      .O("mounts", v.mounts)
      .O("hooks", v.hooks)
      .O("annotations", v.annotations)
      .O("linux", v.linux);
}

// ---- decoding ----

using nlohmann::json;

struct DecodeError {
  std::string text;
};

std::string JsonKind(const json& j) {
  switch (j.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

[[noreturn]] void Mismatch(const json& j, std::string_view path, std::string_view go_type) {
  std::string what = JsonKind(j);
  if (j.is_number()) what += " " + j.dump();
  // The whole document is the value itself, of one of the package's types.
  if (path.empty()) {
    throw DecodeError{
        fmt::format("json: cannot unmarshal {} into Go value of type specs.{}", what, go_type)};
  }
  throw DecodeError{fmt::format("json: cannot unmarshal {} into Go struct field {} of type {}",
                                what, path, go_type)};
}

void Get(const json& j, std::string_view path, std::string& out) {
  if (!j.is_string()) Mismatch(j, path, "string");
  out = j.get<std::string>();
}
void Get(const json& j, std::string_view path, bool& out) {
  if (!j.is_boolean()) Mismatch(j, path, "bool");
  out = j.get<bool>();
}
template <std::integral T>
requires(!std::same_as<T, bool>) void Get(const json& j, std::string_view path, T& out) {
  constexpr std::string_view kName = std::is_signed_v<T> ? (sizeof(T) == 8   ? "int64"
                                                            : sizeof(T) == 4 ? "int32"
                                                                             : "int16")
                                                         : (sizeof(T) == 8   ? "uint64"
                                                            : sizeof(T) == 4 ? "uint32"
                                                                             : "uint16");
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) Mismatch(j, path, kName);
    out = static_cast<T>(v);
  } else if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
      Mismatch(j, path, kName);
    out = static_cast<T>(v);
  } else {
    Mismatch(j, path, kName);
  }
}
template <class T>
void Get(const json& j, std::string_view path, std::optional<T>& out);
template <class T>
void Get(const json& j, std::string_view path, std::vector<T>& out);
template <class T>
void Get(const json& j, std::string_view path, std::map<std::string, T>& out);

#define OW_SPEC_DECODER(Type) void Get(const json& j, std::string_view path, Type& out);
OW_SPEC_DECODER(Box)
OW_SPEC_DECODER(User)
OW_SPEC_DECODER(LinuxCapabilities)
OW_SPEC_DECODER(POSIXRlimit)
OW_SPEC_DECODER(Process)
OW_SPEC_DECODER(Root)
OW_SPEC_DECODER(Mount)
OW_SPEC_DECODER(Hook)
OW_SPEC_DECODER(Hooks)
OW_SPEC_DECODER(LinuxIDMapping)
OW_SPEC_DECODER(LinuxDeviceCgroup)
OW_SPEC_DECODER(LinuxMemory)
OW_SPEC_DECODER(LinuxCPU)
OW_SPEC_DECODER(LinuxPids)
OW_SPEC_DECODER(LinuxWeightDevice)
OW_SPEC_DECODER(LinuxThrottleDevice)
OW_SPEC_DECODER(LinuxBlockIO)
OW_SPEC_DECODER(LinuxHugepageLimit)
OW_SPEC_DECODER(LinuxInterfacePriority)
OW_SPEC_DECODER(LinuxNetwork)
OW_SPEC_DECODER(LinuxRdma)
OW_SPEC_DECODER(LinuxResources)
OW_SPEC_DECODER(LinuxNamespace)
OW_SPEC_DECODER(LinuxDevice)
OW_SPEC_DECODER(LinuxSeccompArg)
OW_SPEC_DECODER(LinuxSyscall)
OW_SPEC_DECODER(LinuxSeccomp)
OW_SPEC_DECODER(LinuxIntelRdt)
OW_SPEC_DECODER(LinuxPersonality)
OW_SPEC_DECODER(Linux)
OW_SPEC_DECODER(Spec)
#undef OW_SPEC_DECODER

template <class T>
void Get(const json& j, std::string_view path, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  Get(j, path, *out);
}
template <class T>
void Get(const json& j, std::string_view path, std::vector<T>& out) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_array()) Mismatch(j, path, "array");
  out.clear();
  out.resize(j.size());
  for (size_t i = 0; i < j.size(); ++i) Get(j[i], path, out[i]);
}
template <class T>
void Get(const json& j, std::string_view path, std::map<std::string, T>& out) {
  if (j.is_null()) {
    out.clear();
    return;
  }
  if (!j.is_object()) Mismatch(j, path, "map");
  for (const auto& [k, v] : j.items()) Get(v, path, out[k]);
}

// Reads the members of one object; a null member leaves the field as it is.
class In {
 public:
  In(const json& j, std::string_view path, std::string_view type) : j_(j), path_(path) {
    if (!j.is_object()) Mismatch(j, path, type);
  }
  template <class T>
  In& M(std::string_view name, T& field) {
    auto it = j_.find(name);
    if (it == j_.end()) return *this;
    if (it->is_null() && !IsOptional<T>::value && !IsVector<T>::value && !IsMap<T>::value)
      return *this;
    std::string path = path_.empty() ? std::string(name) : path_ + "." + std::string(name);
    Get(*it, path, field);
    return *this;
  }

 private:
  const json& j_;
  std::string path_;
};

void Get(const json& j, std::string_view p, Box& v) {
  In(j, p, "Box").M("height", v.height).M("width", v.width);
}
void Get(const json& j, std::string_view p, User& v) {
  In(j, p, "User")
      .M("uid", v.uid)
      .M("gid", v.gid)
      .M("umask", v.umask)
      .M("additionalGids", v.additional_gids)
      .M("username", v.username);
}
void Get(const json& j, std::string_view p, LinuxCapabilities& v) {
  In(j, p, "LinuxCapabilities")
      .M("bounding", v.bounding)
      .M("effective", v.effective)
      .M("inheritable", v.inheritable)
      .M("permitted", v.permitted)
      .M("ambient", v.ambient);
}
void Get(const json& j, std::string_view p, POSIXRlimit& v) {
  In(j, p, "POSIXRlimit").M("type", v.type).M("hard", v.hard).M("soft", v.soft);
}
void Get(const json& j, std::string_view p, Process& v) {
  In(j, p, "Process")
      .M("terminal", v.terminal)
      .M("consoleSize", v.console_size)
      .M("user", v.user)
      .M("args", v.args)
      .M("commandLine", v.command_line)
      .M("env", v.env)
      .M("cwd", v.cwd)
      .M("capabilities", v.capabilities)
      .M("rlimits", v.rlimits)
      .M("noNewPrivileges", v.no_new_privileges)
      .M("apparmorProfile", v.apparmor_profile)
      .M("oomScoreAdj", v.oom_score_adj)
      .M("selinuxLabel", v.selinux_label);
}
void Get(const json& j, std::string_view p, Root& v) {
  In(j, p, "Root").M("path", v.path).M("readonly", v.readonly);
}
void Get(const json& j, std::string_view p, Mount& v) {
  In(j, p, "Mount")
      .M("destination", v.destination)
      .M("type", v.type)
      .M("source", v.source)
      .M("options", v.options);
}
void Get(const json& j, std::string_view p, Hook& v) {
  In(j, p, "Hook").M("path", v.path).M("args", v.args).M("env", v.env).M("timeout", v.timeout);
}
void Get(const json& j, std::string_view p, Hooks& v) {
  In(j, p, "Hooks")
      .M("prestart", v.prestart)
      .M("createRuntime", v.create_runtime)
      .M("createContainer", v.create_container)
      .M("startContainer", v.start_container)
      .M("poststart", v.poststart)
      .M("poststop", v.poststop);
}
void Get(const json& j, std::string_view p, LinuxIDMapping& v) {
  In(j, p, "LinuxIDMapping")
      .M("containerID", v.container_id)
      .M("hostID", v.host_id)
      .M("size", v.size);
}
void Get(const json& j, std::string_view p, LinuxDeviceCgroup& v) {
  In(j, p, "LinuxDeviceCgroup")
      .M("allow", v.allow)
      .M("type", v.type)
      .M("major", v.major)
      .M("minor", v.minor)
      .M("access", v.access);
}
void Get(const json& j, std::string_view p, LinuxMemory& v) {
  In(j, p, "LinuxMemory")
      .M("limit", v.limit)
      .M("reservation", v.reservation)
      .M("swap", v.swap)
      .M("kernel", v.kernel)
      .M("kernelTCP", v.kernel_tcp)
      .M("swappiness", v.swappiness)
      .M("disableOOMKiller", v.disable_oom_killer)
      .M("useHierarchy", v.use_hierarchy);
}
void Get(const json& j, std::string_view p, LinuxCPU& v) {
  In(j, p, "LinuxCPU")
      .M("shares", v.shares)
      .M("quota", v.quota)
      .M("burst", v.burst)
      .M("period", v.period)
      .M("realtimeRuntime", v.realtime_runtime)
      .M("realtimePeriod", v.realtime_period)
      .M("cpus", v.cpus)
      .M("mems", v.mems)
      .M("idle", v.idle);
}
void Get(const json& j, std::string_view p, LinuxPids& v) {
  In(j, p, "LinuxPids").M("limit", v.limit);
}
void Get(const json& j, std::string_view p, LinuxWeightDevice& v) {
  In(j, p, "LinuxWeightDevice")
      .M("major", v.major)
      .M("minor", v.minor)
      .M("weight", v.weight)
      .M("leafWeight", v.leaf_weight);
}
void Get(const json& j, std::string_view p, LinuxThrottleDevice& v) {
  In(j, p, "LinuxThrottleDevice").M("major", v.major).M("minor", v.minor).M("rate", v.rate);
}
void Get(const json& j, std::string_view p, LinuxBlockIO& v) {
  In(j, p, "LinuxBlockIO")
      .M("weight", v.weight)
      .M("leafWeight", v.leaf_weight)
      .M("weightDevice", v.weight_device)
      .M("throttleReadBpsDevice", v.throttle_read_bps_device)
      .M("throttleWriteBpsDevice", v.throttle_write_bps_device)
      .M("throttleReadIOPSDevice", v.throttle_read_iops_device)
      .M("throttleWriteIOPSDevice", v.throttle_write_iops_device);
}
void Get(const json& j, std::string_view p, LinuxHugepageLimit& v) {
  In(j, p, "LinuxHugepageLimit").M("pageSize", v.pagesize).M("limit", v.limit);
}
void Get(const json& j, std::string_view p, LinuxInterfacePriority& v) {
  In(j, p, "LinuxInterfacePriority").M("name", v.name).M("priority", v.priority);
}
void Get(const json& j, std::string_view p, LinuxNetwork& v) {
  In(j, p, "LinuxNetwork").M("classID", v.class_id).M("priorities", v.priorities);
}
void Get(const json& j, std::string_view p, LinuxRdma& v) {
  In(j, p, "LinuxRdma").M("hcaHandles", v.hca_handles).M("hcaObjects", v.hca_objects);
}
void Get(const json& j, std::string_view p, LinuxResources& v) {
  In(j, p, "LinuxResources")
      .M("devices", v.devices)
      .M("memory", v.memory)
      .M("cpu", v.cpu)
      .M("pids", v.pids)
      .M("blockIO", v.block_io)
      .M("hugepageLimits", v.hugepage_limits)
      .M("network", v.network)
      .M("rdma", v.rdma)
      .M("unified", v.unified);
}
void Get(const json& j, std::string_view p, LinuxNamespace& v) {
  In(j, p, "LinuxNamespace").M("type", v.type).M("path", v.path);
}
void Get(const json& j, std::string_view p, LinuxDevice& v) {
  In(j, p, "LinuxDevice")
      .M("path", v.path)
      .M("type", v.type)
      .M("major", v.major)
      .M("minor", v.minor)
      .M("fileMode", v.file_mode)
      .M("uid", v.uid)
      .M("gid", v.gid);
}
void Get(const json& j, std::string_view p, LinuxSeccompArg& v) {
  In(j, p, "LinuxSeccompArg")
      .M("index", v.index)
      .M("value", v.value)
      .M("valueTwo", v.value_two)
      .M("op", v.op);
}
void Get(const json& j, std::string_view p, LinuxSyscall& v) {
  In(j, p, "LinuxSyscall")
      .M("names", v.names)
      .M("action", v.action)
      .M("errnoRet", v.errno_ret)
      .M("args", v.args);
}
void Get(const json& j, std::string_view p, LinuxSeccomp& v) {
  In(j, p, "LinuxSeccomp")
      .M("defaultAction", v.default_action)
      .M("defaultErrnoRet", v.default_errno_ret)
      .M("architectures", v.architectures)
      .M("flags", v.flags)
      .M("listenerPath", v.listener_path)
      .M("listenerMetadata", v.listener_metadata)
      .M("syscalls", v.syscalls);
}
void Get(const json& j, std::string_view p, LinuxIntelRdt& v) {
  In(j, p, "LinuxIntelRdt")
      .M("closID", v.clos_id)
      .M("l3CacheSchema", v.l3_cache_schema)
      .M("memBwSchema", v.mem_bw_schema);
}
void Get(const json& j, std::string_view p, LinuxPersonality& v) {
  In(j, p, "LinuxPersonality").M("domain", v.domain).M("flags", v.flags);
}
void Get(const json& j, std::string_view p, Linux& v) {
  In(j, p, "Linux")
      .M("uidMappings", v.uid_mappings)
      .M("gidMappings", v.gid_mappings)
      .M("sysctl", v.sysctl)
      .M("resources", v.resources)
      .M("cgroupsPath", v.cgroups_path)
      .M("namespaces", v.namespaces)
      .M("devices", v.devices)
      .M("seccomp", v.seccomp)
      .M("rootfsPropagation", v.rootfs_propagation)
      .M("maskedPaths", v.masked_paths)
      .M("readonlyPaths", v.readonly_paths)
      .M("mountLabel", v.mount_label)
      .M("intelRdt", v.intel_rdt)
      .M("personality", v.personality);
}
void Get(const json& j, std::string_view p, Spec& v) {
  In(j, p, "Spec")
      .M("ociVersion", v.version)
      .M("process", v.process)
      .M("root", v.root)
      .M("hostname", v.hostname)
      .M("mounts", v.mounts)
      .M("hooks", v.hooks)
      .M("annotations", v.annotations)
      .M("linux", v.linux);
}

template <class T>
Result<T> Decode(std::string_view text, std::string_view top) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    return Fail(std::string("invalid character in JSON: ") + e.what());
  }
  T value{};
  try {
    Get(j, "", value);
  } catch (const DecodeError& e) {
    return Fail(e.text);
  } catch (const json::exception& e) {
    return Fail(fmt::format("json: cannot decode {}: {}", top, e.what()));
  }
  return value;
}

}  // namespace

std::string IndentJson(std::string_view src, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  bool need_indent = false;
  bool in_string = false;
  bool escaped = false;
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    for (int i = 0; i < depth; ++i) out += indent;
  };
  for (char c : src) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        need_indent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // an empty object or array stays compact
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ToJson(const Spec& spec) {
  std::string out;
  Put(out, spec);
  return out;
}
std::string ToJson(const Linux& linux) {
  std::string out;
  Put(out, linux);
  return out;
}
std::string ToJson(const LinuxResources& resources) {
  std::string out;
  Put(out, resources);
  return out;
}
std::string ToJson(const Process& process) {
  std::string out;
  Put(out, process);
  return out;
}
std::string ToIndentedJson(const Spec& spec) { return IndentJson(ToJson(spec), "\t"); }

Result<Spec> SpecFromJson(std::string_view text) { return Decode<Spec>(text, "Spec"); }
Result<LinuxResources> ResourcesFromJson(std::string_view text) {
  return Decode<LinuxResources>(text, "LinuxResources");
}
Result<Process> ProcessFromJson(std::string_view text) { return Decode<Process>(text, "Process"); }

}  // namespace ow::lib::ocirt::specs
