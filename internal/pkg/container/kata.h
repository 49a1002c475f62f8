// Containers that run as virtual machines through kata-runtime: the node's capability
// check, the init process made by "create" from the bundle, exec'd processes, terminals
// passed through a console forwarder of our own, and statistics read back from the
// runtime.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/pkg/container/runtime.h"
#include "lib/base/error.h"
#include "lib/base/process.h"
#include "lib/ocirt/kata.h"
#include "lib/ocirt/spec.h"
#include "pkg/api/v1/vuzuvivoz.pb.h"

namespace ow::container {

namespace specs = lib::ocirt::specs;

// The annotations the runtime reads from the init process's specification.
inline constexpr std::string_view kKataSharedFS = "io.katacontainers.config.hypervisor.shared_fs";
inline constexpr std::string_view kKataSandboxCgroupOnly =
    "io.katacontainers.config.runtime.sandbox_cgroup_only";
inline constexpr std::string_view kKataDisableGuestSeccomp =
    "io.katacontainers.config.runtime.disable_guest_seccomp";
inline constexpr std::string_view kKataDefaultVCPUs =
    "io.katacontainers.config.hypervisor.default_vcpus";
inline constexpr std::string_view kKataDefaultMemory =
    "io.katacontainers.config.hypervisor.default_memory";

// Writes the five annotations into `spec` (vCPUs from the CPU set, memory in MiB).
void AddKataAnnotations(specs::Spec& spec);

// Decodes the first JSON value of "events --stats" output into `stats`.
Result<> ConvertKataStats(std::string_view json, orbweave::api::v1::ContainerStatResponse& stats);

class KataContainer final : public Runtime {
 public:
  // Runs the node's capability check (once per process) with kata-runtime looked up in
  // `search_path`: "the system is not capable to run kata containers: %s".
  static Result<std::unique_ptr<KataContainer>> New(
      std::string id, bool systemd_cgroup,
      const std::string& search_path = lib::ocirt::KataSearchPath());

  const lib::ocirt::Kata& Program() const { return kata_; }

  // "create" for the init process from the bundle (whose config.json has the annotations of
  // AddKataAnnotations), the terminal forwarded to `console_socket` when there is one; the
  // init pid the runtime reports is adopted.
  Result<lib::ocirt::OwnedChild> Create(const specs::Spec& spec, const std::string& bundle,
                                        lib::ocirt::Stdio stdio, const std::string& console_socket,
                                        bool* made) override;
  // "exec": the running command (which ends when the process does).
  Result<ExecChild> Exec(const specs::Process& process, lib::ocirt::Stdio stdio,
                         const std::string& console_socket) override;
  Result<> Start() override { return kata_.Start(id_); }
  Result<> Kill(int signal, bool all, std::optional<std::chrono::milliseconds>) override {
    return kata_.Kill(id_, signal, all);
  }
  // "created", "running" or "stopped"; any other status fails with "unknown status".
  Result<RuntimeState> State() override;
  Result<> Update(const specs::LinuxResources&) override {
    return Fail("not kata container resource update support yet");
  }
  Result<> Stats(orbweave::api::v1::ContainerStatResponse& stats) override;
  Result<> Delete(bool) override { return kata_.Delete(id_); }
  // The machine's own processes may change it: the runtime is asked.
  bool TrustsRunningRecord() const override { return false; }
  // Its init is waited for as a plain child, without an exit error: a signal that ended it
  // leaves the code unknown.
  ProcessExit InitExit(const ExitStatus& status) const override;

 private:
  KataContainer(std::string id, lib::ocirt::Kata kata)
      : id_(std::move(id)), kata_(std::move(kata)) {}
  std::string id_;
  lib::ocirt::Kata kata_;
};

}  // namespace ow::container
