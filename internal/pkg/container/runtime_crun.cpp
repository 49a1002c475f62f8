// Containers of crun.
#include <utility>

#include "internal/pkg/container/cgroup_stats.h"
#include "internal/pkg/container/runtime.h"
#include "lib/ocirt/cgroups.h"

namespace ow::container {
namespace {

class CrunRuntime final : public Runtime {
 public:
  CrunRuntime(std::string id, lib::ocirt::Crun* crun, std::string cgroups_path)
      : id_(std::move(id)), crun_(crun), cgroups_path_(std::move(cgroups_path)) {}

  Result<lib::ocirt::OwnedChild> Create(const specs::Spec&, const std::string& bundle,
                                        lib::ocirt::Stdio stdio, const std::string& console_socket,
                                        bool* made) override {
    // crun may have made the container before it failed (its init waiting, its cgroups): only
    // a delete by its identifier, which does nothing to a container crun does not have, is
    // sure to take it down.
    *made = true;
    return crun_->Create(id_, bundle, console_socket, stdio);
  }
  Result<> Start() override { return crun_->Start(id_); }
  Result<ExecChild> Exec(const specs::Process& process, lib::ocirt::Stdio stdio,
                         const std::string& console_socket) override {
    auto child = crun_->Exec(id_, process, console_socket, stdio);
    if (!child) return Fail(child.error());
    return ExecChild(std::move(*child));
  }
  void ExecThen(const specs::Process& process, lib::ocirt::Stdio stdio,
                const std::string& console_socket, EventLoop& loop,
                std::function<void(Result<ExecChild>)> done) override {
    auto started = crun_->ExecOnLoop(loop, id_, process, console_socket, stdio,
                                     [done](Result<lib::ocirt::OwnedChild> child) {
                                       if (!child) return done(Fail(std::move(child.error())));
                                       done(ExecChild(std::move(*child)));
                                     });
    if (!started) done(Fail(std::move(started.error())));
  }
  Result<> Kill(int signal, bool all, std::optional<std::chrono::milliseconds> limit) override {
    return crun_->Kill(id_, signal, all, limit);
  }
  Result<RuntimeState> State() override {
    auto state = crun_->State(id_);
    if (!state) return Fail(state.error());
    return RuntimeState{StatusFromText(state->status), state->pid, state->bundle};
  }
  Result<> Update(const specs::LinuxResources& resources) override {
    return crun_->Update(id_, resources);
  }
  Result<> Stats(orbweave::api::v1::ContainerStatResponse& stats) override {
    if (!ReadCgroupStats(cgroups_path_, stats)) return Fail("no statistics available for " + id_);
    return {};
  }
  Result<> Delete(bool force) override {
    auto deleted = crun_->Delete(id_, force);
    if (deleted || !deleted.error().Is(lib::ocirt::kErrNoSuchContainer)) return deleted;
    // crun forgot it, so it is deleted as far as crun goes; what crun would have taken down
    // with it (its processes, its cgroups) goes here.
    lib::ocirt::KillCgroups(
        lib::ocirt::ContainerCgroupDirs(cgroups_path_, crun_->Config().systemd_cgroup),
        std::chrono::seconds(5));
    return {};
  }
  // The agent alone starts and stops its containers, and crun's init is its child: a record
  // that says RUNNING is true until the waiter records the end.
  bool TrustsRunningRecord() const override { return true; }
  ProcessExit InitExit(const ExitStatus& status) const override { return ExitFromStatus(status); }

 private:
  std::string id_;
  lib::ocirt::Crun* crun_;
  std::string cgroups_path_;
};

}  // namespace

std::string_view StatusText(RuntimeStatus status) {
  switch (status) {
    case RuntimeStatus::kCreating:
      return "creating";
    case RuntimeStatus::kCreated:
      return "created";
    case RuntimeStatus::kRunning:
      return "running";
    case RuntimeStatus::kPausing:
      return "pausing";
    case RuntimeStatus::kPaused:
      return "paused";
    case RuntimeStatus::kStopped:
      return "stopped";
    case RuntimeStatus::kUnknown:
      break;
  }
  return "unknown";
}

RuntimeStatus StatusFromText(std::string_view text) {
  for (RuntimeStatus s :
       {RuntimeStatus::kCreating, RuntimeStatus::kCreated, RuntimeStatus::kRunning,
        RuntimeStatus::kPausing, RuntimeStatus::kPaused, RuntimeStatus::kStopped}) {
    if (StatusText(s) == text) return s;
  }
  return RuntimeStatus::kUnknown;
}

ProcessExit ExitFromStatus(const ExitStatus& status) {
  ProcessExit exit;
  exit.desc = status.Text();
  exit.code = status.signal != 0 ? 128 + status.signal : status.code;
  return exit;
}

std::unique_ptr<Runtime> NewCrunRuntime(std::string id, lib::ocirt::Crun* crun,
                                        std::string cgroups_path) {
  return std::make_unique<CrunRuntime>(std::move(id), crun, std::move(cgroups_path));
}

}  // namespace ow::container
