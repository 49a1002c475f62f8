// The crun program driven by its command line: create, start, exec, kill, state,
// update and delete of containers whose bundles the caller prepared.
//
// crun runs from a fixed absolute path with an argument vector, no shell, only
// the descriptors it is given and PATH in its environment; its error texts come
// from its JSON log. On a host with cgroup v1 and a controller on the unified
// hierarchy ("hybrid"), which crun refuses, every crun runs in one long-lived
// mount namespace where /sys/fs/cgroup/unified is not mounted; the bundle
// directories are made shared mounts first, so that bundle mounts made later
// reach that namespace.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/event_loop.h"
#include "lib/base/process.h"
#include "lib/base/unique_fd.h"
#include "lib/ocirt/child.h"
#include "lib/ocirt/spec.h"

namespace ow::lib::ocirt {

// Kind of the error of a crun run killed past its time limit.
inline constexpr std::string_view kErrTimedOut = "ocirt.ErrTimedOut";
// crun has no container of that name (its state directory is gone).
inline constexpr std::string_view kErrNoSuchContainer = "ocirt.ErrNoSuchContainer";

struct CrunConfig {
  std::string binary = "/usr/bin/crun";
  // crun's state directory (--root), made 0700 when missing.
  std::string root;
  bool systemd_cgroup = false;
  // Directories under which bundles are made; on a hybrid host each becomes a shared mount.
  std::vector<std::string> shared_dirs;
  // Upper bound of one crun run; it is killed after it.
  std::chrono::milliseconds call_timeout{60000};
};

// The container's (or exec'd process's) standard descriptors; -1 means /dev/null. They
// stay the caller's.
struct Stdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// crun state: the members the agent reads.
struct CrunState {
  std::string id;
  std::string status;  // "created", "running", "stopped"
  pid_t pid = 0;
  std::string bundle;
};

// The JSON a runtime's "state" command prints (crun and kata-runtime print the same form).
Result<CrunState> ParseState(const std::string& json);

// The message of the last error-level line of a runtime's JSON log, else of its first line; a
// line that is not a JSON object counts as an error of its own text.
std::string LastLogError(const std::string& log);

// A crun exec started without waiting for crun: its owner waits for crun's end (its pidfd
// turns readable), then takes the process crun started. Dropped untaken, crun is killed.
class PendingExec {
 public:
  ~PendingExec();
  PendingExec(const PendingExec&) = delete;
  PendingExec& operator=(const PendingExec&) = delete;

  int PidFd() const { return crun_.PidFd(); }
  // Ends crun at its time limit: Take then tells "crun exec: timed out".
  void TimeOut();
  // The started process, adopted as our child, or crun's failure; waits for crun up to its
  // time limit when it has not ended yet.
  Result<OwnedChild> Take();

 private:
  friend class Crun;
  PendingExec(std::unique_ptr<ExitWatch> exits, OwnedChild crun, std::string log_path,
              std::string pid_file, std::chrono::milliseconds limit, std::string process_file)
      : exits_(std::move(exits)),
        crun_(std::move(crun)),
        log_path_(std::move(log_path)),
        pid_file_(std::move(pid_file)),
        process_file_(std::move(process_file)),
        limit_(limit) {}
  // Made before crun: a short process may have ended, and been reaped, before crun ends and
  // we read its pid.
  std::unique_ptr<ExitWatch> exits_;
  OwnedChild crun_;
  std::string log_path_, pid_file_, process_file_;
  std::chrono::milliseconds limit_;
  // A process crun started before it failed or was ended is killed and waited for here, not
  // left to the reaper: it would hold its container's end until reaped.
  void endStarted();

  bool timed_out_ = false, taken_ = false;
};

class Crun {
 public:
  // "cgroups in hybrid mode" set-up failures read "prepare crun mount namespace: ...".
  static Result<std::unique_ptr<Crun>> New(CrunConfig config);
  ~Crun();
  Crun(const Crun&) = delete;
  Crun& operator=(const Crun&) = delete;

  const CrunConfig& Config() const { return config_; }
  // Whether crun runs in the prepared mount namespace.
  bool InHelperNamespace() const { return ns_fd_.Valid(); }

  // crun create: the init process, created and waiting for Start, adopted as our child.
  Result<OwnedChild> Create(const std::string& id, const std::string& bundle,
                            const std::string& console_socket, Stdio stdio);
  Result<> Start(const std::string& id);
  // crun exec --detach: the started process, adopted as our child.
  Result<OwnedChild> Exec(const std::string& id, const specs::Process& process,
                          const std::string& console_socket, Stdio stdio);
  // The same without waiting for crun: `done` runs on `loop`'s thread once crun has ended
  // (killed at its time limit), with the process crun started or crun's failure; failures to
  // start crun come back at once and `done` is not called. No thread waits meanwhile.
  Result<> ExecOnLoop(EventLoop& loop, const std::string& id, const specs::Process& process,
                      const std::string& console_socket, Stdio stdio,
                      std::function<void(Result<OwnedChild>)> done);
  // crun kill; `limit` (none: the call limit) bounds how long crun may take.
  Result<> Kill(const std::string& id, int signal, bool all,
                std::optional<std::chrono::milliseconds> limit = std::nullopt);
  Result<CrunState> State(const std::string& id);
  Result<> Update(const std::string& id, const specs::LinuxResources& resources);
  Result<> Delete(const std::string& id, bool force);

  // crun with `args` after the global options (for measurements against bare crun).
  Result<> Command(const std::vector<std::string>& args, Stdio stdio) {
    return Run(args, stdio, nullptr);
  }

  // How many crun processes were started (for measurements).
  uint64_t Runs() const { return runs_.load(); }

 private:
  explicit Crun(CrunConfig config) : config_(std::move(config)) {}
  Result<> PrepareHelperNamespace();
  // Runs crun with `args` after the global options; `out` receives its standard output
  // when given (else the caller's stdio.out). `limit` bounds the run (none: the call limit).
  Result<> Run(const std::vector<std::string>& args, Stdio stdio, std::string* out,
               std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // crun started with `args` (its standard output to `out_fd` when not -1), not waited for.
  Result<OwnedChild> Spawn(const std::vector<std::string>& args, const std::string& log_path,
                           Stdio stdio, int out_fd);
  Result<std::unique_ptr<PendingExec>> BeginExec(const std::string& id,
                                                 const specs::Process& process,
                                                 const std::string& console_socket, Stdio stdio);
  std::string TempPath(const std::string& id, std::string_view what);
  void TakeDownCreation(const std::string& bundle);

  CrunConfig config_;
  std::string run_dir_;
  // Tells this run's temporary names from those of any earlier run on the same root.
  std::string run_token_;
  UniqueFd ns_fd_;
  UniqueFd helper_hold_;  // the helper ends when this write end closes
  std::optional<OwnedChild> helper_;
  // The helper's stack (address, size); unmapped once the helper has ended.
  std::pair<void*, size_t> helper_stack_{nullptr, 0};
  std::vector<std::string> shared_mounts_;
  std::atomic<uint64_t> seq_{0};
  std::atomic<uint64_t> runs_{0};
};

// Whether /sys/fs/cgroup is a cgroup v1 tree with controllers on the unified hierarchy.
bool IsHybridCgroupHost();

}  // namespace ow::lib::ocirt
