// Containers that run as virtual machines through kata-runtime: the node's capability
// check, the init process made by "create" from the bundle, exec'd processes, terminals
// passed through a console forwarder of our own, and statistics read back from the
// runtime.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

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

class KataContainer {
 public:
  // Runs the node's capability check (once per process): "the system is not capable to
  // run kata containers: %s".
  static Result<std::unique_ptr<KataContainer>> New(std::string id, bool systemd_cgroup);

  const lib::ocirt::Kata& Runtime() const { return kata_; }

  // "create" for the init process: annotations into `spec`, the bundle's config.json
  // rewritten, the terminal forwarded to `console_socket` when there is one. Returns the
  // init pid the runtime reports; `ran` tells whether "create" was run at all.
  Result<pid_t> CreateInit(specs::Spec& spec, const std::string& bundle, lib::ocirt::Stdio stdio,
                           const std::string& console_socket, bool* ran);
  // "exec": the running command (which ends when the process does).
  Result<Process> StartExec(const specs::Process& process, lib::ocirt::Stdio stdio,
                            const std::string& console_socket);

  Result<> Start() const { return kata_.Start(id_); }
  Result<> Signal(int signal, bool all) const { return kata_.Kill(id_, signal, all); }
  // "created", "running" or "stopped"; any other status fails with "unknown status".
  Result<std::string> Status() const;
  Result<lib::ocirt::CrunState> State() const { return kata_.State(id_); }
  Result<> Stats(orbweave::api::v1::ContainerStatResponse& stats) const;
  Result<> Delete() const { return kata_.Delete(id_); }

 private:
  KataContainer(std::string id, lib::ocirt::Kata kata)
      : id_(std::move(id)), kata_(std::move(kata)) {}
  std::string id_;
  lib::ocirt::Kata kata_;
};

}  // namespace ow::container
