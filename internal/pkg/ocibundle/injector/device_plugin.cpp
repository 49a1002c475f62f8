// Device-plug-in injector: the resource manager writes the lease's CPU set, memory nodes, memory
// limit and devices into the specification.
#include "internal/pkg/device/plugin/runtime_spec_editor.h"
#include "internal/pkg/ocibundle/injector/injector.h"
#include "internal/pkg/ocispec/generator.h"
#include "internal/pkg/resource/resource_manager.h"

namespace ow::ocibundle::injector {
namespace {

// The editing operations of the resource manager over a bundle's specification.
class SpecEditor final : public device::plugin::RuntimeSpecEditor {
 public:
  explicit SpecEditor(specs::Spec& spec) : spec_(spec) {}
  void SetCpusetCpus(const std::string& cpus) override { Cpu().cpus = cpus; }
  void SetCpusetMems(const std::string& mems) override { Cpu().mems = mems; }
  void SetMemoryLimit(int64_t bytes) override {
    auto& r = Resources();
    if (!r.memory) r.memory.emplace();
    r.memory->limit = bytes;
  }
  void AddDevice(const device::plugin::DeviceNode& node) override {
    Resources().devices.push_back(specs::LinuxDeviceCgroup{true, std::string(1, node.type),
                                                           node.major, node.minor, node.access});
    spec_.mounts.push_back(specs::Mount{node.path, "bind", node.path, {"bind"}});
  }

 private:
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
};

}  // namespace

std::shared_ptr<Injector> NewDevicePluginInjector(resource::Manager* resource_manager,
                                                  lease::Lease lease) {
  return std::make_shared<DevicePluginInjector>(resource_manager, std::move(lease));
}

Result<> DevicePluginInjector::Inject(Bundle& bundle, const std::string&) {
  if (resource_manager_ == nullptr) return {};
  SpecEditor editor(*bundle.RuntimeConfig());
  auto r = resource_manager_->Config(lease_request_.ID, lease_request_.Resource.get(), editor);
  if (!r && r.error().Is(resource::kErrNoLeaseAllocation)) return {};
  return r;
}

}  // namespace ow::ocibundle::injector
