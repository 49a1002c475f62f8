// JSON forms of the runtime specification types: an encoder that writes what Go's
// encoding/json writes for the reference types, and a decoder over nlohmann::json.
#include <fmt/format.h>

#include <concepts>
#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>
#include <type_traits>

#include "lib/base/json.h"
#include "lib/gocompat/gocompat.h"
#include "lib/ocirt/spec.h"

namespace ow::lib::ocirt::specs {
namespace {

// ---- encoding ----

void PutString(std::string& out, std::string_view s) { gocompat::AppendJSONString(out, s); }

// These traits tell the container kinds apart for Empty and In::M. They match the bare type only,
// so a const or reference type gives false; both users deduce T through a reference parameter,
// which already strips that.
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
// Only maps keyed by std::string count, as a JSON object has no other kind of key.
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

// One member of an object: its JSON name, the field holding it, and whether an empty value
// is left out (Go's "omitempty").
template <class S, class T, bool kOmitEmpty>
struct Field {
  // A static constant rather than a data member, so that the encoder can test it with if
  // constexpr.
  static constexpr bool omit_empty = kOmitEmpty;
  std::string_view name;
  T S::*member;
};
// S and T are deduced from the member pointer, so a table entry names only the JSON name and the
// field. The entry is written even when the value is zero or empty.
template <class S, class T>
constexpr Field<S, T, false> Always(std::string_view name, T S::*member) {
  return {name, member};
}
template <class S, class T>
constexpr Field<S, T, true> OmitEmpty(std::string_view name, T S::*member) {
  return {name, member};
}

// The members of each type in the order of the reference Go type, which is the order they are
// written in; the decoder reads them in the same order.
template <class T>
struct Fields;
// True only for types with a Fields specialization, since the primary template is declared but
// never defined. It keeps the object overloads of Put and Get away from other types, so a struct
// without a table fails to compile instead of being written wrongly.
template <class T>
concept HasFields = requires {
  Fields<T>::kList;
};

// The alias S lets each entry say &S::field whatever the type. kName is the spelling of the type
// and ends up in the decoder's message for a value that is not an object, so renaming a struct
// changes that text.
#define OW_SPEC_FIELDS(Type, ...)                               \
  template <>                                                   \
  struct Fields<Type> {                                         \
    using S = Type;                                             \
    static constexpr std::string_view kName = #Type;            \
    static constexpr auto kList = std::make_tuple(__VA_ARGS__); \
  };
// These tables are the only link between the structs and JSON. A field added to a struct but not
// listed here still compiles, yet is neither written nor read. Moving an entry changes the bytes
// of the output.
OW_SPEC_FIELDS(Box, Always("height", &S::height), Always("width", &S::width))
OW_SPEC_FIELDS(User, Always("uid", &S::uid), Always("gid", &S::gid), OmitEmpty("umask", &S::umask),
               OmitEmpty("additionalGids", &S::additional_gids),
               OmitEmpty("username", &S::username))
OW_SPEC_FIELDS(LinuxCapabilities, OmitEmpty("bounding", &S::bounding),
               OmitEmpty("effective", &S::effective), OmitEmpty("inheritable", &S::inheritable),
               OmitEmpty("permitted", &S::permitted), OmitEmpty("ambient", &S::ambient))
OW_SPEC_FIELDS(POSIXRlimit, Always("type", &S::type), Always("hard", &S::hard),
               Always("soft", &S::soft))
OW_SPEC_FIELDS(Process, OmitEmpty("terminal", &S::terminal),
               OmitEmpty("consoleSize", &S::console_size), Always("user", &S::user),
               OmitEmpty("args", &S::args), OmitEmpty("commandLine", &S::command_line),
               OmitEmpty("env", &S::env), Always("cwd", &S::cwd),
               OmitEmpty("capabilities", &S::capabilities), OmitEmpty("rlimits", &S::rlimits),
               OmitEmpty("noNewPrivileges", &S::no_new_privileges),
               OmitEmpty("apparmorProfile", &S::apparmor_profile),
               OmitEmpty("oomScoreAdj", &S::oom_score_adj),
               OmitEmpty("selinuxLabel", &S::selinux_label))
OW_SPEC_FIELDS(Root, Always("path", &S::path), OmitEmpty("readonly", &S::readonly))
OW_SPEC_FIELDS(Mount, Always("destination", &S::destination), OmitEmpty("type", &S::type),
               OmitEmpty("source", &S::source), OmitEmpty("options", &S::options))
OW_SPEC_FIELDS(Hook, Always("path", &S::path), OmitEmpty("args", &S::args),
               OmitEmpty("env", &S::env), OmitEmpty("timeout", &S::timeout))
OW_SPEC_FIELDS(Hooks, OmitEmpty("prestart", &S::prestart),
               OmitEmpty("createRuntime", &S::create_runtime),
               OmitEmpty("createContainer", &S::create_container),
               OmitEmpty("startContainer", &S::start_container),
               OmitEmpty("poststart", &S::poststart), OmitEmpty("poststop", &S::poststop))
OW_SPEC_FIELDS(LinuxIDMapping, Always("containerID", &S::container_id),
               Always("hostID", &S::host_id), Always("size", &S::size))
OW_SPEC_FIELDS(LinuxDeviceCgroup, Always("allow", &S::allow), OmitEmpty("type", &S::type),
               OmitEmpty("major", &S::major), OmitEmpty("minor", &S::minor),
               OmitEmpty("access", &S::access))
OW_SPEC_FIELDS(LinuxMemory, OmitEmpty("limit", &S::limit),
               OmitEmpty("reservation", &S::reservation), OmitEmpty("swap", &S::swap),
               OmitEmpty("kernel", &S::kernel), OmitEmpty("kernelTCP", &S::kernel_tcp),
               OmitEmpty("swappiness", &S::swappiness),
               OmitEmpty("disableOOMKiller", &S::disable_oom_killer),
               OmitEmpty("useHierarchy", &S::use_hierarchy))
OW_SPEC_FIELDS(LinuxCPU, OmitEmpty("shares", &S::shares), OmitEmpty("quota", &S::quota),
               OmitEmpty("burst", &S::burst), OmitEmpty("period", &S::period),
               OmitEmpty("realtimeRuntime", &S::realtime_runtime),
               OmitEmpty("realtimePeriod", &S::realtime_period), OmitEmpty("cpus", &S::cpus),
               OmitEmpty("mems", &S::mems), OmitEmpty("idle", &S::idle))
OW_SPEC_FIELDS(LinuxPids, Always("limit", &S::limit))
OW_SPEC_FIELDS(LinuxWeightDevice, Always("major", &S::major), Always("minor", &S::minor),
               OmitEmpty("weight", &S::weight), OmitEmpty("leafWeight", &S::leaf_weight))
OW_SPEC_FIELDS(LinuxThrottleDevice, Always("major", &S::major), Always("minor", &S::minor),
               Always("rate", &S::rate))
OW_SPEC_FIELDS(LinuxBlockIO, OmitEmpty("weight", &S::weight),
               OmitEmpty("leafWeight", &S::leaf_weight),
               OmitEmpty("weightDevice", &S::weight_device),
               OmitEmpty("throttleReadBpsDevice", &S::throttle_read_bps_device),
               OmitEmpty("throttleWriteBpsDevice", &S::throttle_write_bps_device),
               OmitEmpty("throttleReadIOPSDevice", &S::throttle_read_iops_device),
               OmitEmpty("throttleWriteIOPSDevice", &S::throttle_write_iops_device))
OW_SPEC_FIELDS(LinuxHugepageLimit, Always("pageSize", &S::pagesize), Always("limit", &S::limit))
OW_SPEC_FIELDS(LinuxInterfacePriority, Always("name", &S::name), Always("priority", &S::priority))
OW_SPEC_FIELDS(LinuxNetwork, OmitEmpty("classID", &S::class_id),
               OmitEmpty("priorities", &S::priorities))
OW_SPEC_FIELDS(LinuxRdma, OmitEmpty("hcaHandles", &S::hca_handles),
               OmitEmpty("hcaObjects", &S::hca_objects))
OW_SPEC_FIELDS(LinuxResources, OmitEmpty("devices", &S::devices), OmitEmpty("memory", &S::memory),
               OmitEmpty("cpu", &S::cpu), OmitEmpty("pids", &S::pids),
               OmitEmpty("blockIO", &S::block_io), OmitEmpty("hugepageLimits", &S::hugepage_limits),
               OmitEmpty("network", &S::network), OmitEmpty("rdma", &S::rdma),
               OmitEmpty("unified", &S::unified))
OW_SPEC_FIELDS(LinuxNamespace, Always("type", &S::type), OmitEmpty("path", &S::path))
OW_SPEC_FIELDS(LinuxDevice, Always("path", &S::path), Always("type", &S::type),
               Always("major", &S::major), Always("minor", &S::minor),
               OmitEmpty("fileMode", &S::file_mode), OmitEmpty("uid", &S::uid),
               OmitEmpty("gid", &S::gid))
OW_SPEC_FIELDS(LinuxSeccompArg, Always("index", &S::index), Always("value", &S::value),
               OmitEmpty("valueTwo", &S::value_two), Always("op", &S::op))
OW_SPEC_FIELDS(LinuxSyscall, Always("names", &S::names), Always("action", &S::action),
               OmitEmpty("errnoRet", &S::errno_ret), OmitEmpty("args", &S::args))
OW_SPEC_FIELDS(LinuxSeccomp, Always("defaultAction", &S::default_action),
               OmitEmpty("defaultErrnoRet", &S::default_errno_ret),
               OmitEmpty("architectures", &S::architectures), OmitEmpty("flags", &S::flags),
               OmitEmpty("listenerPath", &S::listener_path),
               OmitEmpty("listenerMetadata", &S::listener_metadata),
               OmitEmpty("syscalls", &S::syscalls))
OW_SPEC_FIELDS(LinuxIntelRdt, OmitEmpty("closID", &S::clos_id),
               OmitEmpty("l3CacheSchema", &S::l3_cache_schema),
               OmitEmpty("memBwSchema", &S::mem_bw_schema))
OW_SPEC_FIELDS(LinuxPersonality, Always("domain", &S::domain), OmitEmpty("flags", &S::flags))
OW_SPEC_FIELDS(Linux, OmitEmpty("uidMappings", &S::uid_mappings),
               OmitEmpty("gidMappings", &S::gid_mappings), OmitEmpty("sysctl", &S::sysctl),
               OmitEmpty("resources", &S::resources), OmitEmpty("cgroupsPath", &S::cgroups_path),
               OmitEmpty("namespaces", &S::namespaces), OmitEmpty("devices", &S::devices),
               OmitEmpty("seccomp", &S::seccomp),
               OmitEmpty("rootfsPropagation", &S::rootfs_propagation),
               OmitEmpty("maskedPaths", &S::masked_paths),
               OmitEmpty("readonlyPaths", &S::readonly_paths),
               OmitEmpty("mountLabel", &S::mount_label), OmitEmpty("intelRdt", &S::intel_rdt),
               OmitEmpty("personality", &S::personality))
OW_SPEC_FIELDS(Spec, Always("ociVersion", &S::version), OmitEmpty("process", &S::process),
               OmitEmpty("root", &S::root), OmitEmpty("hostname", &S::hostname),
               OmitEmpty("mounts", &S::mounts), OmitEmpty("hooks", &S::hooks),
               OmitEmpty("annotations", &S::annotations), OmitEmpty("linux", &S::linux))
#undef OW_SPEC_FIELDS

void Put(std::string& out, const std::string& v) { PutString(out, v); }
// Separate from the integer overload, which would format the value as a number. A string literal
// would also land here, because a pointer converts to bool before it converts to std::string;
// literal and string_view text has to go through PutString.
void Put(std::string& out, bool v) { out += v ? "true" : "false"; }
// Integers are formatted directly, never through a double, so the largest uint64_t comes out in
// full as 18446744073709551615.
template <std::integral T>
requires(!std::same_as<T, bool>) void Put(std::string& out, T v) { out += fmt::format("{}", v); }
// The container overloads call each other, so they are declared before the first is defined. For a
// type such as std::vector<std::string>, argument-dependent lookup searches only namespace std and
// would not find an overload defined further down.
template <class T>
void Put(std::string& out, const std::optional<T>& v);
template <class T>
void Put(std::string& out, const std::vector<T>& v);
template <class T>
void Put(std::string& out, const std::map<std::string, T>& v);
template <HasFields T>
void Put(std::string& out, const T& v);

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
// The keys come out sorted because std::map iterates in key order; there is no sorting step, so an
// unordered container would make the output unstable.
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

// Decides what OmitEmpty drops. An optional is empty only when unset, so oom_score_adj holding 0
// is written as "oomScoreAdj":0, while a plain bool readonly = false is left out. An optional
// struct that is set but has nothing in it still appears, as in "resources":{}.
template <class T>
bool Empty(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value || std::same_as<T, std::string>) {
    return v.empty();
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else {
    // Structs are refused at compile time, since they have no notion of empty here: a struct
    // member must be listed with Always, as "user" is, or be wrapped in an optional.
    static_assert(std::is_arithmetic_v<T>);
    return v == 0;
  }
}

// Writes an object by walking the type's table; the comma fold in std::apply runs left to right,
// which gives the table's order. A default User becomes {"uid":0,"gid":0}, its three OmitEmpty
// members being skipped.
template <HasFields T>
void Put(std::string& out, const T& v) {
  out += '{';
  bool first = true;
  auto member = [&](const auto& field) {
    const auto& value = v.*field.member;
    // This has to be if constexpr: with a plain if, Empty would also be instantiated for struct
    // members such as "user" and its static_assert would stop the build.
    if constexpr (std::decay_t<decltype(field)>::omit_empty) {
      if (Empty(value)) return;
    }
    // The comma depends on what was already written, not on the position in the table, because
    // earlier members may have been omitted.
    if (!first) out += ',';
    first = false;
    PutString(out, field.name);
    out += ':';
    Put(out, value);
  };
  std::apply([&](const auto&... fields) { (member(fields), ...); }, Fields<T>::kList);
  out += '}';
}

// ---- decoding ----

using nlohmann::json;

// Carries a finished message out of any depth of nested Get calls. Decode catches it and turns it
// into a Result, so it does not leave the decoder.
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
    // The signed, unsigned and floating-point kinds of the library all fall here and share one
    // word.
    default:
      return "number";
  }
}

// Ends decoding with an error that names the value, its place and the expected type. A uid of -1
// gives "json: cannot unmarshal number -1 into Go struct field process.user.uid of type uint32".
// Callers rely on it not returning and have no code of their own after a mismatch.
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
// Accepts only integers that fit T. Numbers with a fraction or an exponent, such as 1.0 or 1e3,
// are held as floating point and are rejected, as are integers too large for 64 bits.
template <std::integral T>
requires(!std::same_as<T, bool>) void Get(const json& j, std::string_view path, T& out) {
  // The name is chosen by signedness and width for the error text. The last arm takes everything
  // below four bytes, so a one-byte field type would need an arm of its own.
  constexpr std::string_view kName = std::is_signed_v<T> ? (sizeof(T) == 8   ? "int64"
                                                            : sizeof(T) == 4 ? "int32"
                                                                             : "int16")
                                                         : (sizeof(T) == 8   ? "uint64"
                                                            : sizeof(T) == 4 ? "uint32"
                                                                             : "uint16");
  // The unsigned test must come first, because is_number_integer is also true for unsigned values
  // and reading those as int64_t would wrap the ones above its maximum. For a uint32_t field
  // 4294967295 passes and 4294967296 is a mismatch.
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) Mismatch(j, path, kName);
    out = static_cast<T>(v);
  } else if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    // For an unsigned T the minimum is 0, so every negative value fails here. The upper bound is
    // compared as uint64_t, and only for positive v, because the maximum of uint64_t cast to
    // int64_t would be -1.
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

template <HasFields T>
void Get(const json& j, std::string_view path, T& out);

// An explicit null unsets the optional. Otherwise a default value is created first and decoded
// into, so a nested struct given as {} ends up set, with its defaults.
template <class T>
void Get(const json& j, std::string_view path, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  Get(j, path, *out);
}
// Null and [] both give an empty vector. Resizing first provides default elements to decode into.
// Elements are passed the path of the array without an index, so a bad third argument is reported
// as "process.args".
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
// Each entry is default-constructed by out[k] and then filled. The path leaves out the key: an
// annotation with the value 5 is reported as "number 5" at "annotations". Existing entries are not
// cleared first, which does not matter in Decode, where the map starts empty.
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
  // The check comes before any lookup, so M can rely on j_ being an object. The json value is held
  // by reference and must outlive this reader; the path is copied.
  In(const json& j, std::string_view path, std::string_view type) : j_(j), path_(path) {
    if (!j.is_object()) Mismatch(j, path, type);
  }
  // Looks up one member by its exact name. A missing member is no error and leaves the field at
  // its default, and members outside the table are never looked at.
  template <class T>
  In& M(std::string_view name, T& field) {
    auto it = j_.find(name);
    if (it == j_.end()) return *this;
    // Scalars and structs skip null here because their Get would report a mismatch. Optionals,
    // vectors and maps let it through, as their Get handles null by emptying the field.
    if (it->is_null() && !IsOptional<T>::value && !IsVector<T>::value && !IsMap<T>::value)
      return *this;
    // The path grows by one name per level, from "process" to "process.user" to
    // "process.user.uid"; at the top there is no leading dot.
    std::string path = path_.empty() ? std::string(name) : path_ + "." + std::string(name);
    Get(*it, path, field);
    return *this;
  }

 private:
  const json& j_;
  std::string path_;
};

// Members are read in table order, so when several are wrong, the first one in the table is
// reported, not the first one in the text.
template <HasFields T>
void Get(const json& j, std::string_view path, T& v) {
  In in(j, path, Fields<T>::kName);
  std::apply([&](const auto&... fields) { (in.M(fields.name, v.*fields.member), ...); },
             Fields<T>::kList);
}

// Parses, then fills a default-constructed T. The two steps have separate try blocks so that
// malformed text and well-formed text of the wrong shape get different messages. On failure the
// partly filled value is dropped and only the error is returned.
template <class T>
Result<T> Decode(std::string_view text, std::string_view top) {
  json j;
  try {
    j = ParseJson(text);
  } catch (const json::exception& e) {
    return Fail(std::string("invalid character in JSON: ") + e.what());
  }
  T value{};
  try {
    // The empty path marks the top level, which makes Mismatch name the type: an array in place of
    // a spec gives "json: cannot unmarshal array into Go value of type specs.Spec".
    Get(j, "", value);
  } catch (const DecodeError& e) {
    return Fail(e.text);
  } catch (const json::exception& e) {
    return Fail(fmt::format("json: cannot decode {}: {}", top, e.what()));
  }
  return value;
}

}  // namespace

// Works in one pass over the characters without parsing or validating. With a tab as indent,
// {"a":[]} becomes an opening brace, a line with a tab and "a": [], and a closing brace on its own
// line.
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
    // Text inside a string is copied untouched, so braces, commas and spaces there have no effect
    // on the layout. The escaped flag covers exactly one character: in \" the quote does not end
    // the string, while in \\" it does.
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
    // Whitespace between tokens is dropped, so input that is already indented is laid out afresh.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The line break after an opening bracket is put off until the next token shows that the
    // object or array is not empty; only then does the depth grow.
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
          // The depth drops before the break so that the closing bracket lines up with the line
          // that opened it.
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

// Nothing is checked or filled in: a default Spec gives {"ociVersion":""}, so the caller has to
// set the version.
std::string ToJson(const Spec& spec) {
  std::string out;
  Put(out, spec);
  return out;
}
// Uses the same Put as a nested member does, so the text equals the value of "linux" inside an
// encoded Spec.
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

// Only the shape is checked, not completeness: {} decodes to a default Spec with an empty version.
Result<Spec> SpecFromJson(std::string_view text) { return Decode<Spec>(text, "Spec"); }
// Paths in errors start at the resources object itself, so a bad limit is reported as
// "memory.limit" rather than "linux.resources.memory.limit".
Result<LinuxResources> ResourcesFromJson(std::string_view text) {
  return Decode<LinuxResources>(text, "LinuxResources");
}

}  // namespace ow::lib::ocirt::specs
