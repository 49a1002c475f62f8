/*
 * Discovers GPU device nodes under /dev and turns a lease on them into edits of a container's
 * runtime spec. Init() scans the nodes and stores their paths and device numbers in cards_ and
 * controllers_. Config() binds the host's tools, socket and driver libraries, extends the library
 * search path, and hands over to assignResources(), which adds the device nodes from the stored
 * state. Init() must therefore have run first, or each leased id is reported as not found.
 * Optional host files that are absent are skipped, but an unreadable library cache is an error.
 */
#include "internal/pkg/device/plugin/nvidia/nvidia.h"

#include <fmt/format.h>
#include <glob.h>
#include <sys/stat.h>

#include <array>
#include <charconv>

#include "internal/pkg/ldcache/ldcache.h"
#include "internal/pkg/osfs/osfs.h"
#include "lib/base/process.h"
#include "lib/base/rollback.h"

namespace ow::device::plugin::nvidia {
namespace {

// Init() cuts this prefix off to get the card number, so it has to agree with the glob patterns
// there, which spell the path out again.
constexpr std::string_view kCardPrefix = "/dev/nvidia";
constexpr char kLdCachePath[] = "/etc/ld.so.cache";

constexpr std::array<const char*, 5> nvidiaBinaries = {
    "nvidia-smi", "nvidia-debugdump", "nvidia-persistenced", "nvidia-cuda-mps-control",
    "nvidia-cuda-mps-server"};

constexpr std::array<const char*, 1> ipcsPath = {"/var/run/nvidia-persistenced/socket"};

// Prefixes of library names: "libcuda.so" accepts libcuda.so.1, and the ".so" keeps it from
// accepting longer names such as libcudadebugger.so.1. The array size must equal the number of
// entries. A spare slot would be an empty string, which is a prefix of any name, and Config()
// would then bind each library of the host's architecture.
constexpr std::array<std::string_view, 32> nvidiaLibraries = {"libnvidia-ml.so",
                                                              "libnvidia-cfg.so",
                                                              "libcuda.so",
                                                              "libnvidia-opencl.so",
                                                              "libnvidia-ptxjitcompiler.so",
                                                              "libnvidia-fatbinaryloader.so",
                                                              "libnvidia-allocator.so",
                                                              "libnvidia-compiler.so",
                                                              "libvdpau_nvidia.so",
                                                              "libnvidia-encode.so",
                                                              "libnvidia-opticalflow.so",
                                                              "libnvcuvid.so",
                                                              "libnvidia-eglcore.so",
                                                              "libnvidia-glcore.so",
                                                              "libnvidia-tls.so",
                                                              "libnvidia-glsi.so",
                                                              "libnvidia-fbc.so",
                                                              "libnvidia-ifr.so",
                                                              "libnvidia-rtcore.so",
                                                              "libnvoptix.so",
                                                              "libGLX_nvidia.so",
                                                              "libEGL_nvidia.so",
                                                              "libGLESv2_nvidia.so",
                                                              "libGLESv1_CM_nvidia.so",
                                                              "libnvidia-glvkspirv.so",
                                                              "libnvidia-cbl.so",
                                                              "libGL.so",
                                                              "libEGL.so",
                                                              "libGLESv1_CM.so",
                                                              "libGLESv2.so",
                                                              "libnvidia-ngx.so",
                                                              "libdxcore.so"};

// Linux packs both numbers into one value, with the low twelve bits of the major starting at bit
// 8. For 0xc3ff the major is 0xc3, or 195, and the minor is 0xff, or 255.
int64_t Major(uint64_t dev) {
  return static_cast<int64_t>(((dev >> 8) & 0xfff) | ((dev >> 32) & ~uint64_t{0xfff}));
}
// The minor is split: its low eight bits sit at the bottom and the rest starts at bit 20. For
// 0x10c300 the low byte is 0 and the shift by twelve contributes 0x100, giving minor 256.
int64_t Minor(uint64_t dev) {
  return static_cast<int64_t>((dev & 0xff) | ((dev >> 12) & ~uint64_t{0xff}));
}

// The host paths matching `pattern`, sorted. "[!...]" negates in every locale and mode:
// "[^...]" would be taken literally with POSIXLY_CORRECT set.
Result<std::vector<std::string>> Glob(const char* pattern) {
  // Zeroed so that globfree() has a valid structure to work on even when glob() fails early.
  glob_t g{};
  int rc = ::glob(pattern, 0, nullptr, &g);
  std::vector<std::string> paths;
  if (rc == 0) {
    // The strings belong to g, so they are copied out before globfree() releases them.
    for (std::size_t i = 0; i < g.gl_pathc; ++i) paths.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  // No match is an ordinary result, an empty list: a host without such nodes must not make Init()
  // fail.
  if (rc == 0 || rc == GLOB_NOMATCH) return paths;
  return Fail(
      fmt::format("glob {}: {}", pattern, rc == GLOB_NOSPACE ? "out of memory" : "read error"));
}

std::string BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Every part of the environment variable: ours first, then the process's, then the image's.
std::string Joined(std::string first, RuntimeSpecEditor& spec, std::string_view var) {
  // With "/gpu-libs" given, /a in the process environment and /b in the image, the result is
  // /gpu-libs:/a:/b. An empty process value is dropped instead of adding a bare colon, which the
  // dynamic loader would read as the current directory.
  if (auto value = spec.GetProcessEnv(var); value && !value->empty()) first += ":" + *value;
  std::string prefix(var);
  prefix.push_back('=');
  // The prefix includes the equals sign, so a longer variable name can't match, and the first
  // image entry found is the one used.
  for (const auto& entry : spec.ImageEnv()) {
    if (entry.starts_with(prefix)) {
      first += ":" + entry.substr(prefix.size());
      break;
    }
  }
  return first;
}

}  // namespace

Result<DeviceTable> Plugin::Init() {
  auto card_paths = Glob("/dev/nvidia[0-9]*");
  if (!card_paths) return Fail(std::move(card_paths.error()));
  // Takes the names with something other than a digit after the prefix, such as /dev/nvidiactl.
  // Both scans finish before the members are cleared, so a failed scan leaves the earlier state
  // intact.
  auto controller_paths = Glob("/dev/nvidia[!0-9]*");
  if (!controller_paths) return Fail(std::move(controller_paths.error()));

  controllers_.clear();
  for (const auto& path : *controller_paths) {
    struct stat st {};
    // The pattern also matches directories such as /dev/nvidia-caps; the character-device test
    // drops them.
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    controllers_.push_back({path, Major(st.st_rdev), Minor(st.st_rdev)});
  }

  DeviceTable table;
  // Indexing creates the entry before any card is found, which is what keeps the resource in the
  // table when the list stays empty.
  auto& offered = table[kResourceName];
  cards_.clear();
  for (const auto& path : *card_paths) {
    const std::string_view rest = std::string_view(path).substr(kCardPrefix.size());
    int64_t number = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    // The rest of the name must be a number to its last character. The glob checks just the first
    // digit, so a name like /dev/nvidia0x gets this far and is skipped here because parsing stops
    // at the x.
    if (ec != std::errc() || end != rest.data() + rest.size()) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    // The path is the key here and the id offered to leases below, which is how assignResources()
    // finds the card again.
    cards_[path] = {path, static_cast<uint16_t>(number), Major(st.st_rdev), Minor(st.st_rdev)};
    offered.push_back(Device{.id = path, .numa_node = -1, .consumable = false});
  }
  return table;
}

Result<> Plugin::Config(const std::vector<std::string>& device_ids, RuntimeSpecEditor& spec) {
  for (const char* tool : nvidiaBinaries) {
    // Searches a fixed path rather than the daemon's own PATH; a tool that isn't installed is left
    // out.
    auto found = LookPath(tool, kFixedPath);
    if (!found) continue;
    spec.AddMount(Mount{.destination = std::string("/usr/sbin/") + tool,
                        .type = "bind",
                        .source = *found,
                        .options = {"bind", "ro"}});
  }
  for (const char* path : ipcsPath) {
    struct stat st {};
    if (::stat(path, &st) != 0) continue;
    // Unlike the tools and libraries, the socket is bound without "ro".
    spec.AddMount(Mount{.destination = path, .type = "bind", .source = path, .options = {"bind"}});
  }

  osfs::FS host;
  // A host without this cache fails the whole call, in contrast to the missing files skipped above
  // and below.
  auto file = host.Open(kLdCachePath);
  if (!file)
    return Fail(Wrap(fmt::format("while opening {}", kLdCachePath), std::move(file.error())));
  Rollback close_file;
  // Registered right after opening so that the early returns below are covered too. close_file is
  // declared after file and thus destroyed before it, which keeps the captured reference valid.
  close_file.Add("close ld.so.cache", [&f = **file] { (void)f.Close(); });
  // Parsing the cache needs seeking, which the general file interface returned by Open() doesn't
  // promise.
  auto* rs = dynamic_cast<osfs::File*>(file->get());
  if (rs == nullptr)
    return Fail(fmt::format("could not read cache {}: seek not supported", kLdCachePath));
  auto cache = ldcache::Cache::New(*rs);
  if (!cache) return Fail(std::move(cache.error()));
  auto arch = ldcache::CurrentArch();
  if (!arch) return Fail(std::move(arch.error()));
  auto libraries = cache->Lookup([&](int32_t flags, std::string_view name, std::string_view) {
    // Only libraries built for this very architecture: others share bits of its flag.
    if (flags != *arch) return false;
    for (std::string_view prefix : nvidiaLibraries) {
      if (name.starts_with(prefix)) return true;
    }
    return false;
  });
  if (!libraries) return Fail(std::move(libraries.error()));
  for (const auto& path : *libraries) {
    struct stat st {};
    // The cache can list a library that has since been removed; binding it would leave the mount
    // without a source.
    if (::stat(path.c_str(), &st) != 0) continue;
    // Libraries from different host directories are gathered in one, so a single new entry in
    // LD_LIBRARY_PATH reaches them.
    spec.AddMount(Mount{.destination = "/gpu-libs/" + BaseName(path),
                        .type = "bind",
                        .source = path,
                        .options = {"bind", "ro"}});
  }
  spec.AddProcessEnv("LD_LIBRARY_PATH", Joined("/gpu-libs", spec, "LD_LIBRARY_PATH"));
  // Ids are checked in this last step, so when one is unknown the spec already carries the mounts
  // and the search path added above.
  return assignResources(device_ids, spec);
}

// Card numbers are listed in the order of the ids: a lease of /dev/nvidia2 and /dev/nvidia0 gives
// "2,0". An empty lease still sets the variable, to an empty string.
Result<> Plugin::assignResources(const std::vector<std::string>& device_ids,
                                 RuntimeSpecEditor& spec) const {
  std::string visible;
  for (const auto& id : device_ids) {
    auto card = cards_.find(id);
    if (card == cards_.end()) return Fail(fmt::format("device ID {} not found", id));
    if (!visible.empty()) visible += ",";
    visible += std::to_string(card->second.index);
    spec.AddDevice(DeviceNode{.path = card->second.path,
                              .type = 'c',
                              .major = card->second.major,
                              .minor = card->second.minor,
                              .access = "rw"});
  }
  spec.AddProcessEnv("NVIDIA_VISIBLE_DEVICES", visible);
  // The control nodes belong to no particular card, so they are added whichever cards were leased.
  for (const auto& controller : controllers_) {
    spec.AddDevice(DeviceNode{.path = controller.path,
                              .type = 'c',
                              .major = controller.major,
                              .minor = controller.minor,
                              .access = "rw"});
  }
  return {};
}

}  // namespace ow::device::plugin::nvidia
