// Static device plug-ins: the node's operator describes devices in a YAML file, one entry
// per resource name, with what a container receiving them needs (device nodes, host files,
// directories and shared libraries bound read-only, environment variables). The loader
// yields the entries whose modalias patterns match one of the host's aliases.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/device/plugin/plugin.h"
#include "internal/pkg/osfs/fs.h"
#include "lib/base/error.h"

namespace ow::device::plugin::staticloader {

// What is bound into the container ("mount" of an entry).
struct Mounts {
  std::map<std::string, std::string> files;      // host file or command -> destination template
  std::map<std::string, std::string> dirs;       // host directory -> destination template
  std::map<std::string, std::string> libraries;  // cached library name ("lib*") -> template
  std::vector<std::string> devices;              // device nodes every container gets
};

// One entry of the file, a plug-in offering devices under its own name.
class StaticDevicePlugin final : public DevicePlugin {
 public:
  std::vector<std::string> modalias;
  std::map<std::string, std::string> env;
  Mounts mounts;
  std::map<std::string, std::string> devices;  // identifier -> device node path
  bool consumable = false;

  Result<> Config(const std::vector<std::string>& device_ids, RuntimeSpecEditor& spec) override;
  Result<DeviceTable> Init() override;

  void setName(std::string name) { name_ = std::move(name); }
  void setFS(std::shared_ptr<const osfs::FileSystem> fsys) { fsys_ = std::move(fsys); }
  const std::string& Name() const { return name_; }

 private:
  Result<> configDevices(const std::vector<std::string>& paths, RuntimeSpecEditor& spec) const;
  Result<> configFiles(RuntimeSpecEditor& spec) const;
  Result<> configDirs(RuntimeSpecEditor& spec) const;
  Result<> configLibraries(RuntimeSpecEditor& spec) const;
  void configEnv(RuntimeSpecEditor& spec) const;
  const osfs::StatFS* statFS() const;

  std::string name_;
  std::shared_ptr<const osfs::FileSystem> fsys_;
};

class pluginLoader;
using LoaderOpt = std::function<void(pluginLoader&)>;

// Over another file system than the host's (for tests).
LoaderOpt WithFileSystem(std::shared_ptr<const osfs::FileSystem> fsys);

// Decodes the file strictly: a syntax error, an unknown key, a value of the wrong type or
// no document at all fails.
Result<std::shared_ptr<Loader>> NewPluginLoader(std::string_view config,
                                                const std::vector<LoaderOpt>& options = {});

// Go's os.Expand: "$name" and "${name}" replaced by `mapping(name)`.
std::string Expand(std::string_view s, const std::function<std::string(std::string_view)>& mapping);

}  // namespace ow::device::plugin::staticloader
