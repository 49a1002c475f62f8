// The container factory (containers made from OCI bundles by crun, placed in the
// cgroup their lease kind gives them) and the process manager (the init process of
// each container: created, started, stopped, waited for, its exit recorded).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/pkg/container/kata.h"
#include "internal/pkg/container/runtime.h"
#include "internal/pkg/container/state.h"
#include "internal/pkg/iostream/iostream.h"
#include "lib/base/error.h"
#include "lib/base/event_loop.h"
#include "lib/ocirt/crun.h"
#include "lib/ocirt/spec.h"

namespace ow::container {

namespace specs = lib::ocirt::specs;

inline constexpr std::string_view kErrNoContainerID = "container.ErrNoContainerID";
// "no container with id %s".
Error ErrNoContainerID(const std::string& id);
bool IsNoContainerID(const Error& error);

struct Lease {
  Lease(std::string lease_id, std::string group = "", bool group_lease = false)
      : id(std::move(lease_id)), group_id(std::move(group)), is_group(group_lease) {}
  std::string id;
  std::string group_id;
  bool is_group = false;
};

// "sliceID": the identifier with every "-" replaced by "_".
std::string SliceID(std::string id);

// The cgroups path a container of `lease` gets; `own` is the specification's own path.
std::string CgroupsPath(const Lease& lease, bool systemd, const std::string& own);
// The group cgroup of a group lease.
std::string GroupCgroupPath(const Lease& lease, bool systemd);

class Container {
 public:
  const std::string& ID() const { return id_; }
  const std::string& Bundle() const { return bundle_; }
  const specs::Spec& Spec() const { return spec_; }
  // Whether the runtime has it (from its create until its delete).
  bool Created() const { return created_.load(); }
  // Whether its init process has ended (and was waited for).
  bool Exited() const { return exited_.load(); }
  // The runtime it was made with.
  container::Runtime& Runtime() const { return *runtime_; }
  // Whether the factory deleted it (its runtime's container and group cgroup are gone).
  bool Deleted() const { return deleted_.load(); }

 private:
  friend class Factory;
  friend class ProcessManager;
  std::string id_, bundle_;
  specs::Spec spec_;
  std::shared_ptr<container::Runtime> runtime_;
  std::atomic<bool> created_{false};
  std::atomic<bool> exited_{false};
  // Held by its delete, across the runtime's; it guards the fields below.
  std::mutex delete_mu_;
  std::atomic<bool> deleted_{false};
  // The group cgroup directories its creation made (a group lease's).
  std::vector<std::string> group_dirs_;
};

// An identifier the runtime takes as a container's name and a file name: letters, digits,
// "_", "+", "-" and ".", and neither "." nor "..".
bool ValidID(const std::string& id);
// The identifiers of a new container (its own and its group's), checked once where the
// request comes in: "invalid id format: <id>". Nothing below checks them again.
Result<> CheckID(const Lease& lease);

// What the process manager may do with the records of the containers it runs: read one and
// save the next one. The factory owns the records: it makes each, saves every later one
// handed to it here, and destroys it; nothing else writes them.
class Records {
 public:
  virtual ~Records() = default;
  virtual Result<StatePtr> Record(const std::string& id) = 0;
  // Saves `next` (announced) as the container's record.
  virtual Result<> Transition(State next) = 0;
};

// The smallest memory limit the runtime starts a container under: below about 96 KiB crun's own
// start in the container's cgroup is killed for memory ("OOM: the memory limit could be too
// low"), and a small static program needs about 220 KiB more to run.
inline constexpr int64_t kMinMemoryLimit = 256 * 1024;

class Factory : public Records {
 public:
  // crun state under `root`; `shared_dirs` are where bundles are made (see CrunConfig);
  // kata-runtime is looked up in `kata_search_path`; `crun` is the runtime program (its
  // default when empty).
  static Result<std::unique_ptr<Factory>> New(
      const std::string& root, StateManager* states, std::vector<std::string> shared_dirs = {},
      std::string kata_search_path = lib::ocirt::KataSearchPath(), std::string crun = {});
  // With a crun already set up (tests, benchmarks share one).
  Factory(std::unique_ptr<lib::ocirt::Crun> crun, StateManager* states,
          std::string kata_search_path = lib::ocirt::KataSearchPath());

  // What the runtime would refuse of a container's specification, whatever its lease, checked
  // before anything is made: rlimit and device types, mount destinations that are not absolute
  // or are the root, a memory limit below kMinMemoryLimit. Pure: nothing is read but the
  // specification.
  Result<> CheckSpec(const specs::Spec& spec) const;
  // What it would refuse of the container's lease: a group's cgroup under the systemd driver.
  Result<> CheckPlacement(const Lease& lease) const;
  // The specification's last edits for the container, checked by CheckSpec and CheckPlacement:
  // its cgroups path
  // (and for a group lease the group's environment) and what its runtime reads (kata-runtime's
  // annotations). Nothing is made.
  void PlaceSpec(const Lease& lease, RuntimeKind kind, specs::Spec& spec) const;
  // For a `spec` already checked and placed by PlaceSpec and written by its owner: the group's
  // cgroup directories, the CREATING record and the runtime; the init process is made by the
  // process manager. The identifiers were checked by CheckID, and the caller holds the
  // container (the factory keeps no table of them): one creation of an identifier at a time is
  // the caller's to see to. `kind` picks the runtime, once: a virtual machine of kata-runtime
  // or a container of crun.
  Result<std::shared_ptr<Container>> CreatePlacedContainer(const Lease& lease, specs::Spec spec,
                                                           const std::string& bundle,
                                                           RuntimeKind kind);
  // After a runtime call about `c` failed, perhaps because another call took the container
  // away or ended it meanwhile: its status as the runtime now tells it, after a delete under
  // way has ended; none when it was deleted or the runtime no longer has it.
  Result<std::optional<RuntimeStatus>> StatusAfterFailure(Container& c);
  // Removes the container from crun (killing what runs in it) and its group cgroup; one
  // deleted already fails "no container with id <id>".
  Result<> DeleteContainer(Container& c);
  Result<StatePtr> Record(const std::string& id) override;
  Result<> Transition(State next) override;
  // Removes the container's record (and releases whoever waits for its stop); its log
  // file stays. Also for a record of an earlier run or of a creation cut short.
  void DestroyRecord(const std::string& id);
  bool UseSystemdCgroup() const { return crun_->Config().systemd_cgroup; }
  lib::ocirt::Crun& Runtime() { return *crun_; }
  // The runtime a container of an earlier run was made with, as its record tells (a virtual
  // machine's carries kata-runtime's annotations); crun's when the record cannot be read.
  RuntimeKind RecordedKind(const std::string& id);
  // The bundle directory of a container of an earlier run, as its runtime tells it; empty when
  // the runtime does not have it.
  std::string LeftoverBundle(const std::string& id, RuntimeKind kind);
  // Kills what still runs of a container of an earlier run and deletes it from its runtime.
  // Its record and its directories are the caller's.
  Result<> RemoveLeftover(const std::string& id, RuntimeKind kind);
  // The group cgroup an earlier run made for the group lease `id` (it has no process and is
  // not the runtime's), when it is empty.
  void RemoveLeftoverGroupCgroup(const std::string& id);
  // The cgroup of the group lease `id` in every hierarchy, its own container's and its members'
  // gone: whether none is left.
  bool RemoveGroupCgroup(const std::string& id);

 private:
  // The one choice of runtime, for a container made now and for one an earlier run left.
  Result<std::shared_ptr<container::Runtime>> newRuntime(const std::string& id, RuntimeKind kind,
                                                         std::string cgroups_path);

  std::unique_ptr<lib::ocirt::Crun> crun_;
  StateManager* states_;
  std::string kata_search_path_;
};

// Starts waiting for a process's end as an event: `ended` runs on `loop` once `pidfd` is
// readable, or soon when there is no pidfd (the process was reaped before it was claimed, and
// its exit is kept). The watch made (0 for none); fails when the descriptor cannot be watched.
using WaitStarter = std::function<Result<EventLoop::Handle>(EventLoop& loop, int pidfd,
                                                            std::function<void()> ended)>;
Result<EventLoop::Handle> WatchExit(EventLoop& loop, int pidfd, std::function<void()> ended);

class ProcessManager {
 public:
  // The ends of the init processes are waited for and recorded on `loop` (EventLoop::Shared()
  // when null): an end's record is saved there, after its output copies reached their end and
  // after a start or creation of the same container under way, so a loop of its own suits
  // best. Each wait is started by `start_waiting`.
  explicit ProcessManager(Records* records, EventLoop* loop = nullptr,
                          WaitStarter start_waiting = WatchExit)
      : records_(records),
        loop_(loop != nullptr ? loop : EventLoop::Shared()),
        start_waiting_(std::move(start_waiting)) {}
  // Kills the init processes still running and waits until their ends are recorded.
  ~ProcessManager();

  // crun create with the handler's I/O; the record becomes CREATED with the pid. When the
  // wait for its end cannot be started, the process is killed and reaped before the call fails.
  Result<> CreateContainerProcess(const std::shared_ptr<Container>& container,
                                  std::shared_ptr<iostream::StreamHandler> handler,
                                  const orbweave::api::v1::NetworkStatus* network = nullptr);
  // A start that failed after the runtime let the process run ends that process (and waits for
  // its end to be recorded) before it fails.
  Result<> StartContainerProcess(Container& container);
  // Signals every process of the container; after `timeout` (0: 30 s) SIGKILL. Every
  // wait is bounded: a process that outlives SIGKILL by `kill_grace` is reported.
  Result<> StopContainerProcess(Container& container, int signal, std::chrono::milliseconds timeout,
                                std::chrono::milliseconds kill_grace = std::chrono::seconds(10));
  std::shared_ptr<iostream::StreamHandler> GetContainerProcessIOStreamHandler(
      const std::string& id);
  bool HasContainerProcess(const std::string& id);
  // The init pid while the process runs, else 0.
  pid_t GetContainerPid(const std::string& id);
  // Whether the container's init process has ended (recorded or not yet), or ends within
  // `grace`.
  bool InitEnded(const std::string& id,
                 std::chrono::milliseconds grace = std::chrono::milliseconds(0));

 private:
  struct Entry;
  bool InitEndedNow(const std::string& id);
  // On the loop: the process has ended. It is reaped, and its end is recorded once its output
  // has been copied whole.
  void Exited(const std::shared_ptr<Entry>& entry, const std::string& id);
  // On the loop, with the copies at their end: the stream handler stops, the record becomes
  // STOPPED and whoever waits for the end is told.
  void Finish(const std::shared_ptr<Entry>& entry, const std::string& id);
  // Kills what a failed start let run and waits (up to kStartKillGrace) for its recorded end:
  // false when it did not come.
  static constexpr std::chrono::seconds kStartKillGrace{10};
  bool killStarted(Container& container, Entry& entry);

  Records* records_;
  EventLoop* loop_;
  WaitStarter start_waiting_;
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> processes_;
  // Every entry whose end is waited for and not yet recorded.
  std::mutex waiting_mu_;
  std::condition_variable waiting_cv_;
  std::set<std::shared_ptr<Entry>> waiting_;
};

// A process exec'd into a running container, our child until it is waited for.
class ExecProcess {
 public:
  // "process is not running"-style crun errors come back unchanged.
  static Result<std::unique_ptr<ExecProcess>> Start(
      Container& container, const specs::Process& process,
      std::shared_ptr<iostream::StreamHandler> handler);
  // Start's runtime part without a thread waiting for the runtime: `started` runs once the
  // runtime has ended (see Runtime::ExecThen); Adopt then finishes the start.
  static void Launch(Container& container, const specs::Process& process,
                     iostream::StreamHandler* handler, EventLoop& loop,
                     std::function<void(Result<ExecChild>)> started);
  // The process the runtime started, its relay's copies begun.
  static Result<std::unique_ptr<ExecProcess>> Adopt(
      ExecChild child, std::shared_ptr<iostream::StreamHandler> handler);
  ~ExecProcess();
  pid_t Pid() const;
  // Readable once the process has ended (then WaitProcess returns at once).
  int PidFd() const;
  // Waits for the end (and for its output to be relayed).
  Result<ProcessExit> Wait();
  // Waits for the process alone; its relay is the caller's to stop.
  Result<ExitStatus> WaitProcess();
  Result<> Signal(int signal);

 private:
  ExecProcess(ExecChild child, std::shared_ptr<iostream::StreamHandler> handler)
      : child_(std::move(child)), handler_(std::move(handler)) {}
  ExecChild child_;
  std::shared_ptr<iostream::StreamHandler> handler_;
  bool waited_ = false;
};

}  // namespace ow::container
