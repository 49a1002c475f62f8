// The node's registries configuration ("/etc/containers/registries.conf", TOML,
// version 2 of the containers registries format): read for every reference
// and cached for the process; rewritten once at start-up with the configured
// registries merged in.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/image/oci_puller.h"
#include "lib/base/error.h"
#include "lib/registry/registry.h"

namespace ow::image {

inline constexpr std::string_view kRegistriesConf = "/etc/containers/registries.conf";

struct MirrorEntry {
  std::string location;
  bool insecure = false;
};

struct RegistryEntry {
  std::string prefix;
  std::string location;
  bool insecure = false;
  bool blocked = false;
  bool mirror_by_digest_only = false;
  std::vector<MirrorEntry> mirrors{};
};

struct RegistriesConf {
  std::vector<std::string> unqualified_search;
  std::vector<RegistryEntry> registries;
};

// The TOML text of `conf`.
std::string RegistriesConfText(const RegistriesConf& conf);

// Parses one registry URL of the configuration; false when its scheme is not "oci".
Result<bool> ParseRegistryURL(std::string_view url, RegistryRecord& record);

// One registries configuration file and its drop-in directory ("<path>.d/*.conf"), read on
// first use and cached until DropCache.
class RegistriesConfFile {
 public:
  explicit RegistriesConfFile(std::string path = std::string(kRegistriesConf));
  RegistriesConfFile(const RegistriesConfFile&) = delete;
  RegistriesConfFile& operator=(const RegistriesConfFile&) = delete;

  // The configuration of the file and its drop-in directory.
  Result<RegistriesConf> Load();
  void DropCache();
  // A reference text resolved under the configuration: its unqualified-search
  // registry as the default, then the longest matching [[registry]] prefix.
  Result<lib::registry::Reference> ParseReference(std::string_view text);
  // Merges `records` into the file: a failed write leaves the earlier file.
  Result<> Write(const std::vector<RegistryRecord>& records);

 private:
  const std::string path_;
  std::mutex mu_;
  std::optional<RegistriesConf> cache_;
};

// The node's file, which registry pullers given no other share for the process.
const std::shared_ptr<RegistriesConfFile>& NodeRegistriesConf();
// Drops the node file's cache (the administration channel's "invalidate-image-registry").
void DropRegistriesConfCache();

}  // namespace ow::image
