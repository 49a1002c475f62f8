// The device plug-in loaders of an agent outside standalone mode: the static loader over the
// operator's file when that file exists, then the automatic loader.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/device/plugin/plugin.h"
#include "lib/base/error.h"

namespace ow::device::plugin::loader {

// `static_config_path` may be empty or name no file: then only the automatic loader.
Result<std::vector<std::shared_ptr<Loader>>> NewHostLoaders(const std::string& static_config_path);

}  // namespace ow::device::plugin::loader
