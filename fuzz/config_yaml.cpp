// Configuration files: YAML read through the store, then the settings the agent asks for.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "pkg/config/config.h"

namespace cfg = ow::config;

// Feeds the input to a configuration store as a file's content and, if the store initializes,
// calls the getters and drops their results. Descriptor and path are static and shared by every
// run, so each run rewrites the file before creating its store.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The file lives in memory: nothing to clean up, whatever happens.
  static const int fd = ::memfd_create("config.yaml", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Emptying the file first keeps a longer earlier input's tail out: 100 bytes followed by 10
  // leave 10.
  if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  cfg::StoreOptions options;
  // Only OW_POLL_CONFIG reads as set, and it names the in-memory file.
  options.env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "OW_POLL_CONFIG") return path;
    return std::nullopt;
  };
  options.warn = [](std::string_view) {};
  cfg::Store store(options);
  if (!store.Initialize("config", {})) return 0;
  (void)cfg::GetGrpcPortUInt16(store);
  (void)cfg::GetGrpcAddress(store);
  (void)cfg::GetHTTPAddress(store);
  (void)cfg::GetGossipKey(store);
  (void)cfg::GetGossipPeers(store);
  (void)cfg::GetEnabledServices(store);
  (void)cfg::GetTLSConfiguration(store);
  (void)cfg::GetVuzuvivozMTLSConfiguration(store);
  (void)cfg::GetComputeAnnotations(store);
  (void)cfg::GetStandalone(store);
  (void)cfg::GetServiceImageDirectory(store);
  (void)store.GetInt("gossip.port");
  (void)store.GetStringMap("services");
  (void)store.GetStringMapString("discovery");
  return 0;
}
