// Test support of the device plug-ins: an editor that records what a plug-in writes into a
// specification, as short texts. Header-only; for tests.
#pragma once

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pkg/device/plugin/runtime_spec_editor.h"

namespace ow::device::plugin::testing {

// Records what a plug-in writes into a specification.
class Recorder final : public RuntimeSpecEditor {
 public:
  // The cpuset and memory setters drop their values, so a test learns nothing about them from this
  // recorder.
  void SetCpusetCpus(const std::string&) override {}
  void SetCpusetMems(const std::string&) override {}
  void SetMemoryLimit(int64_t) override {}
  // One device leaves two records. A node c 10:200 with access rw at /dev/net/tun gives "c 10:200
  // rw" in rules and "/dev/net/tun -> /dev/net/tun (bind bind)" in mounts.
  void AddDevice(const DeviceNode& node) override {
    rules.push_back(fmt::format("{} {}:{} {}", node.type, node.major, node.minor, node.access));
    AddMount(Mount{node.path, "bind", node.path, {"bind"}});
  }
  // Options follow the type inside the parentheses, parted by spaces and in the given order: "/a
  // -> /b (bind ro nosuid)".
  void AddMount(Mount m) override {
    std::string text = m.source + " -> " + m.destination + " (" + m.type;
    for (const auto& o : m.options) text += " " + o;
    mounts.push_back(text + ")");
  }
  void AddDeviceCgroup(const struct stat& info) override {
    // Other file types leave no record at all. A rule made here carries no access part, unlike one
    // from AddDevice, as in "c 1:3".
    if (!S_ISCHR(info.st_mode) && !S_ISBLK(info.st_mode)) return;
    rules.push_back(fmt::format("{} {}:{}", S_ISCHR(info.st_mode) ? 'c' : 'b', major(info.st_rdev),
                                minor(info.st_rdev)));
  }
  std::optional<std::string> GetProcessEnv(std::string_view name) const override {
    for (const auto& e : env) {
      // The "=" belongs to the prefix, so a search for PATH does not match PATHEXT=x. A variable
      // set to nothing yields an empty string, not nullopt.
      if (e.starts_with(std::string(name) + "=")) return e.substr(name.size() + 1);
    }
    return std::nullopt;
  }
  void AddProcessEnv(std::string_view name, std::string_view value) override {
    // The first entry of that name is replaced in place, so order is kept and a repeated name does
    // not add a second entry.
    for (auto& e : env) {
      if (e.starts_with(std::string(name) + "=")) {
        e = std::string(name) + "=" + std::string(value);
        return;
      }
    }
    env.push_back(std::string(name) + "=" + std::string(value));
  }
  std::vector<std::string> ImageEnv() const override { return image_env; }

  // A test may fill env beforehand; image_env is only handed out by ImageEnv and no method here
  // changes it.
  std::vector<std::string> rules, mounts, env, image_env;
};

}  // namespace ow::device::plugin::testing
