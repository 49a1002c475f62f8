// The OCI runtime of one container behind one interface: crun for containers, kata-runtime for
// virtual machines, picked once when the container is made. What differs between the two
// (how a state is read, what a record may be trusted for, how an init's end is told, what an
// update or a statistics call does) lives in the implementations.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/base/error.h"
#include "lib/base/event_loop.h"
#include "lib/base/process.h"
#include "lib/ocirt/child.h"
#include "lib/ocirt/crun.h"
#include "lib/ocirt/spec.h"
#include "pkg/api/v1/vuzuvivoz.pb.h"

namespace ow::container {

namespace specs = lib::ocirt::specs;

// A container's status as its runtime tells it.
enum class RuntimeStatus { kUnknown, kCreating, kCreated, kRunning, kPausing, kPaused, kStopped };
// The runtime's own word: "created", "running", "pausing", "paused", "stopped", ...
std::string_view StatusText(RuntimeStatus status);
RuntimeStatus StatusFromText(std::string_view text);

struct RuntimeState {
  RuntimeStatus status = RuntimeStatus::kUnknown;
  pid_t pid = 0;
  std::string bundle;  // the bundle directory it was made from
};

// How a process ended, as the state record and the exec call tell it.
struct ProcessExit {
  int32_t code = -1;
  std::string desc = "unknown status";
};
ProcessExit ExitFromStatus(const ExitStatus& status);

// A process started into a running container: our own child, or the runtime's command that
// stands for it and ends when it does.
using ExecChild = std::variant<lib::ocirt::OwnedChild, Process>;

enum class RuntimeKind { kCrun, kKata };

class Runtime {
 public:
  virtual ~Runtime() = default;
  // The init process from the bundle, created and waiting for Start, adopted as our child.
  // `spec` is what the bundle's config.json holds; `made` tells whether the container exists
  // from now on (so that only a delete removes it), even on failure.
  virtual Result<lib::ocirt::OwnedChild> Create(const specs::Spec& spec, const std::string& bundle,
                                                lib::ocirt::Stdio stdio,
                                                const std::string& console_socket, bool* made) = 0;
  virtual Result<> Start() = 0;
  virtual Result<ExecChild> Exec(const specs::Process& process, lib::ocirt::Stdio stdio,
                                 const std::string& console_socket) = 0;
  // Exec without a thread waiting for the runtime's program: `done` runs once the process has
  // started or the runtime failed (on `loop`'s thread when the program is watched there, else
  // before this returns).
  virtual void ExecThen(const specs::Process& process, lib::ocirt::Stdio stdio,
                        const std::string& console_socket, EventLoop& loop,
                        std::function<void(Result<ExecChild>)> done) {
    (void)loop;
    done(Exec(process, stdio, console_socket));
  }
  // `limit` (none: the runtime's call limit) bounds how long the runtime's program may take.
  virtual Result<> Kill(int signal, bool all,
                        std::optional<std::chrono::milliseconds> limit = std::nullopt) = 0;
  virtual Result<RuntimeState> State() = 0;
  virtual Result<> Update(const specs::LinuxResources& resources) = 0;
  virtual Result<> Stats(orbweave::api::v1::ContainerStatResponse& stats) = 0;
  // `force` also kills what still runs in it.
  virtual Result<> Delete(bool force) = 0;
  // Whether a record saying the container runs may be believed without asking the runtime
  // (nothing of the agent pauses a container).
  virtual bool TrustsRunningRecord() const = 0;
  // How the end of the init process is recorded.
  virtual ProcessExit InitExit(const ExitStatus& status) const = 0;
};

// crun (shared by every container of a factory); statistics come from `cgroups_path`.
std::unique_ptr<Runtime> NewCrunRuntime(std::string id, lib::ocirt::Crun* crun,
                                        std::string cgroups_path);

}  // namespace ow::container
