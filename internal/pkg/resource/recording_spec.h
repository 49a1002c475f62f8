// Test support: a runtime spec that records what the resource manager and the device plug-ins
// write into it. Header-only, for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/device/plugin/plugin.h"

namespace ow::resource::fixture {

// Each field stays empty until something is written to it.
class RecordingSpec final : public device::plugin::RuntimeSpecEditor {
 public:
  void SetCpusetCpus(const std::string& cpus) override { cpus_ = cpus; }
  void SetCpusetMems(const std::string& mems) override { mems_ = mems; }
  void SetMemoryLimit(int64_t bytes) override { limit_ = bytes; }
  void AddDevice(const device::plugin::DeviceNode& node) override { devices_.push_back(node.path); }

  std::optional<std::string> cpus_;
  std::optional<std::string> mems_;
  std::optional<int64_t> limit_;
  std::vector<std::string> devices_;
};

}  // namespace ow::resource::fixture
