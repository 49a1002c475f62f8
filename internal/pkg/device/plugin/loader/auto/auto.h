// The automatic device plug-in loader: yields one NVIDIA plug-in on every host, whether or
// not it has GPUs.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "internal/pkg/device/plugin/plugin.h"

namespace ow::device::plugin::autoloader {

class pluginLoader;
using LoaderOpt = std::function<void(pluginLoader&)>;

// Never fails.
Result<std::shared_ptr<Loader>> NewPluginLoader(const std::vector<LoaderOpt>& options = {});

}  // namespace ow::device::plugin::autoloader
