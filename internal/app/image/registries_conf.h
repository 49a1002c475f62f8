// The node's registries configuration ("/etc/containers/registries.conf", TOML,
// version 2 of the containers registries format): read for every reference
// and cached for the process; rewritten once at start-up with the configured
// registries merged in.
#pragma once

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

// The configuration of the file and its drop-in directory, cached until DropCache.
Result<RegistriesConf> LoadRegistriesConf();
void DropRegistriesConfCache();
// The TOML text of `conf`.
std::string RegistriesConfText(const RegistriesConf& conf);

// A reference text resolved under the configuration: its unqualified-search
// registry as the default, then the longest matching [[registry]] prefix.
Result<lib::registry::Reference> ParseReference(std::string_view text);

// Parses one registry URL of the configuration; false when its scheme is not "oci".
Result<bool> ParseRegistryURL(std::string_view url, RegistryRecord& record);
// Merges `records` into the file: a failed write leaves the earlier file.
Result<> WriteRegistriesConf(const std::vector<RegistryRecord>& records);

// Tests point the file elsewhere.
void SetRegistriesConfPathForTesting(std::string path);

}  // namespace ow::image
