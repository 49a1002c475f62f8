/*
 * Assembles the host's loaders, reading the static configuration here and passing its text on, so
 * that the static loader itself never sees a path. The first step to fail ends the assembly, and
 * its error is returned with the name of that step.
 */
#include "internal/pkg/device/plugin/loader/loaders.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "internal/pkg/device/plugin/loader/auto/auto.h"
#include "internal/pkg/device/plugin/loader/static/static.h"
#include "internal/pkg/osfs/osfs.h"

namespace ow::device::plugin::loader {

Result<std::vector<std::shared_ptr<Loader>>> NewHostLoaders(const std::string& static_config_path) {
  std::vector<std::shared_ptr<Loader>> loaders;
  struct stat st {};
  // Only a path that can be stat'ed counts; one that exists but can't be read as a file, such as a
  // directory, gets past this check and fails in ReadFile.
  if (!static_config_path.empty() && ::stat(static_config_path.c_str(), &st) == 0) {
    auto text = osfs::FS().ReadFile(static_config_path);
    if (!text) return Fail(Wrap("while reading " + static_config_path, std::move(text.error())));
    auto static_loader = staticloader::NewPluginLoader(*text);
    if (!static_loader) {
      return Fail(Wrap("failed to instantiate static device plugin loader",
                       std::move(static_loader.error())));
    }
    loaders.push_back(std::move(*static_loader));
  }
  auto auto_loader = autoloader::NewPluginLoader();
  if (!auto_loader) {
    return Fail(
        Wrap("failed to instantiate auto device plugin loader", std::move(auto_loader.error())));
  }
  loaders.push_back(std::move(*auto_loader));
  return loaders;
}

}  // namespace ow::device::plugin::loader
