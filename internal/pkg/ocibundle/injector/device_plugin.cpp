// Device-plug-in injector: the resource manager writes the lease's CPU set, memory nodes, memory
// limit and devices into the specification, and the device plug-ins what their devices need.
#include "internal/pkg/device/plugin/runtime_spec_editor.h"
#include "internal/pkg/ocibundle/injector/injector.h"
#include "internal/pkg/ocispec/generator.h"
#include "internal/pkg/resource/resource_manager.h"

namespace ow::ocibundle::injector {
namespace {

// The editing operations of the resource manager over a bundle's specification.
class SpecEditor final : public device::plugin::RuntimeSpecEditor {
 public:
  // The image's environment is the bundle's, which outlives the editor: it is not copied.
  SpecEditor(specs::Spec& spec, const std::vector<std::string>& image_env)
      : spec_(spec), image_env_(image_env) {}
  void SetCpusetCpus(const std::string& cpus) override { Cpu().cpus = cpus; }
  void SetCpusetMems(const std::string& mems) override { Cpu().mems = mems; }
  void SetMemoryLimit(int64_t bytes) override {
    // Only the limit is overwritten; a memory section already in the specification keeps its other
    // fields.
    auto& r = Resources();
    if (!r.memory) r.memory.emplace();
    r.memory->limit = bytes;
  }
  // A device takes two edits: a cgroup rule that allows access to its numbers, and a bind mount
  // that shows the host's node at the same path in the container. The one-character type becomes a
  // string, so 'c' gives "c".
  void AddDevice(const device::plugin::DeviceNode& node) override {
    Resources().devices.push_back(specs::LinuxDeviceCgroup{true, std::string(1, node.type),
                                                           node.major, node.minor, node.access});
    // The type "bind" also makes FileDirInjector, later in the chain, create the mount point when
    // the image lacks it.
    spec_.mounts.push_back(specs::Mount{node.path, "bind", node.path, {"bind"}});
  }
  void AddMount(device::plugin::Mount m) override {
    spec_.mounts.push_back(specs::Mount{std::move(m.destination), std::move(m.type),
                                        std::move(m.source), std::move(m.options)});
  }
  void AddDeviceCgroup(const struct stat& info) override {
    ocispec::Generator::New(&spec_).AddDeviceCgroup(&info);
  }
  // The found flag, not the text, decides: a variable set to an empty value comes back as an empty
  // string, and only a missing one as nullopt.
  std::optional<std::string> GetProcessEnv(std::string_view name) const override {
    auto [value, found] = ocispec::Generator::New(&spec_).GetProcessEnv(name);
    if (!found) return std::nullopt;
    return value;
  }
  void AddProcessEnv(std::string_view name, std::string_view value) override {
    ocispec::Generator::New(&spec_).AddProcessEnv(name, value);
  }
  std::vector<std::string> ImageEnv() const override { return image_env_; }

 private:
  // Creates the missing sections on first use, so the setters need no order among themselves. The
  // reference points into the specification, which is how their edits reach the bundle.
  specs::LinuxResources& Resources() {
    if (!spec_.linux) spec_.linux.emplace();
    if (!spec_.linux->resources) spec_.linux->resources.emplace();
    return *spec_.linux->resources;
  }
  specs::LinuxCPU& Cpu() {
    auto& r = Resources();
    if (!r.cpu) r.cpu.emplace();
    return *r.cpu;
  }
  specs::Spec& spec_;
  const std::vector<std::string>& image_env_;
};

}  // namespace

std::shared_ptr<Injector> NewDevicePluginInjector(resource::Manager* resource_manager,
                                                  lease::Lease lease) {
  return std::make_shared<DevicePluginInjector>(resource_manager, std::move(lease));
}

Result<> DevicePluginInjector::Inject(Bundle& bundle, const std::string&) {
  // Without a resource manager the step succeeds and leaves the specification as it is.
  if (resource_manager_ == nullptr) return {};
  // The editor keeps plain references, while the shared pointer returned here is gone after this
  // statement: the bundle's own hold on the specification keeps them valid.
  SpecEditor editor(*bundle.RuntimeConfig(), bundle.GetImageConfig().env);
  auto r = resource_manager_->Config(lease_request_.ID, lease_request_.Resource.get(), editor);
  // A lease without an allocation is no failure, since the container simply gets nothing from this
  // step; every other error stops the chain.
  if (!r && r.error().Is(resource::kErrNoLeaseAllocation)) return {};
  return r;
}

}  // namespace ow::ocibundle::injector
