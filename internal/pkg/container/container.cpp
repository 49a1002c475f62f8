#include "internal/pkg/container/container.h"

#include <linux/magic.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <utility>

#include "internal/pkg/logger/logger.h"
#include "lib/base/fs.h"
#include "lib/base/rollback.h"
#include "lib/gocompat/gocompat.h"
#include "pkg/api/v1/timestamp.h"

namespace ow::container {
namespace {

namespace v1 = orbweave::api::v1;

constexpr std::array<std::string_view, 16> kRlimits = {
    "RLIMIT_CPU",      "RLIMIT_FSIZE", "RLIMIT_DATA",   "RLIMIT_STACK",
    "RLIMIT_CORE",     "RLIMIT_RSS",   "RLIMIT_NPROC",  "RLIMIT_NOFILE",
    "RLIMIT_MEMLOCK",  "RLIMIT_AS",    "RLIMIT_LOCKS",  "RLIMIT_SIGPENDING",
    "RLIMIT_MSGQUEUE", "RLIMIT_NICE",  "RLIMIT_RTPRIO", "RLIMIT_RTTIME"};

std::string CleanJoin(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (!joined.empty()) joined += "/";
    joined += p;
  }
  return lib::gocompat::CleanPath(joined);
}

// The directories under which cgroupfs places a cgroup path: each v1 controller
// hierarchy, or the unified root on a pure v2 host.
std::vector<std::string> CgroupRoots() {
  struct statfs st {};
  if (::statfs("/sys/fs/cgroup", &st) == 0 &&
      static_cast<unsigned long>(st.f_type) == CGROUP2_SUPER_MAGIC) {
    return {"/sys/fs/cgroup"};
  }
  std::vector<std::string> roots;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/fs/cgroup", ec)) {
    struct statfs cs {};
    std::string p = e.path().string();
    if (::statfs(p.c_str(), &cs) == 0 &&
        static_cast<unsigned long>(cs.f_type) == CGROUP_SUPER_MAGIC) {
      roots.push_back(p);
    }
  }
  return roots;
}

}  // namespace

bool ValidID(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Result<> CheckID(const Lease& lease) {
  if (!ValidID(lease.id)) return Fail("invalid id format: " + lease.id);
  if (!lease.group_id.empty() && !ValidID(lease.group_id)) {
    return Fail("invalid id format: " + lease.group_id);
  }
  return {};
}

Error ErrNoContainerID(const std::string& id) {
  return Error("no container with id " + id).WithKind(kErrNoContainerID);
}
bool IsNoContainerID(const Error& error) { return error.Kind() == kErrNoContainerID; }

std::string SliceID(std::string id) {
  for (char& c : id) {
    if (c == '-') c = '_';
  }
  return id;
}

std::string GroupCgroupPath(const Lease& lease, bool systemd) {
  if (systemd) return "machine-orbweave.slice:machine-orbweave:" + SliceID(lease.id) + ".slice";
  return CleanJoin({"/orbweave", lease.id});
}

std::string CgroupsPath(const Lease& lease, bool systemd, const std::string& own) {
  if (lease.is_group) {
    if (systemd) {
      return "machine-orbweave-" + SliceID(lease.id) + ".slice:machine-orbweave:" + lease.id;
    }
    return CleanJoin({"/orbweave", lease.id, lease.id});
  }
  if (!lease.group_id.empty()) {
    if (systemd) {
      return "machine-orbweave-" + SliceID(lease.group_id) + ".slice:machine-orbweave:" + lease.id;
    }
    return CleanJoin({"/orbweave", lease.group_id, lease.id});
  }
  if (!own.empty()) return own;
  if (systemd) return "machine-orbweave.slice:machine-orbweave:" + lease.id;
  return CleanJoin({"/orbweave", lease.id});
}

// ---- Factory ----

Result<std::unique_ptr<Factory>> Factory::New(const std::string& root, StateManager* states,
                                              std::vector<std::string> shared_dirs,
                                              std::string kata_search_path,
                                              std::string crun_program) {
  lib::ocirt::CrunConfig config;
  if (!crun_program.empty()) config.binary = std::move(crun_program);
  config.root = root;
  config.shared_dirs = std::move(shared_dirs);
  struct stat st {};
  config.systemd_cgroup = ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
  auto crun = lib::ocirt::Crun::New(std::move(config));
  if (!crun) return Fail(Wrap("could not create container factory", crun.error()));
  return std::make_unique<Factory>(std::move(*crun), states, std::move(kata_search_path));
}

Factory::Factory(std::unique_ptr<lib::ocirt::Crun> crun, StateManager* states,
                 std::string kata_search_path)
    : crun_(std::move(crun)), states_(states), kata_search_path_(std::move(kata_search_path)) {}

Result<> Factory::CheckSpec(const specs::Spec& spec) const {
  if (spec.process) {
    for (const auto& r : spec.process->rlimits) {
      if (std::find(kRlimits.begin(), kRlimits.end(), r.type) == kRlimits.end()) {
        return Fail("while converting rlimit: " + r.type + " unknown rlimit type");
      }
    }
  }
  // The runtime would take any other type for a character device.
  if (spec.linux) {
    for (const auto& d : spec.linux->devices) {
      if (d.type != "p" && d.type != "c" && d.type != "u" && d.type != "b") {
        return Fail("invalid device type " + lib::gocompat::Quote(d.type));
      }
    }
  }
  // Destinations are paths in the container's root; one that is the root itself would cover
  // the whole file system (the runtime then fails to find /dev/null).
  for (const auto& m : spec.mounts) {
    const std::string quoted = lib::gocompat::Quote(m.destination);
    if (m.destination.empty() || m.destination[0] != '/') {
      return Fail("mount destination " + quoted + " is not an absolute path");
    }
    if (lib::gocompat::CleanPath(m.destination) == "/") {
      return Fail("mount destination " + quoted + " is the container's root");
    }
  }
  // Below it the runtime's own start is killed for memory before the program runs (-1: none).
  if (spec.linux && spec.linux->resources && spec.linux->resources->memory) {
    const auto& limit = spec.linux->resources->memory->limit;
    if (limit && *limit >= 0 && *limit < kMinMemoryLimit) {
      return Fail("memory limit of " + std::to_string(*limit) + " bytes is less than the " +
                  std::to_string(kMinMemoryLimit) + " bytes the runtime needs");
    }
  }
  return {};
}

Result<> Factory::CheckPlacement(const Lease& lease) const {
  if (lease.is_group && UseSystemdCgroup()) {
    return Fail("group cgroups under the systemd driver are not supported");
  }
  return {};
}

void Factory::PlaceSpec(const Lease& lease, RuntimeKind kind, specs::Spec& spec) const {
  const bool systemd = UseSystemdCgroup();
  if (!spec.linux) spec.linux.emplace();
  if (lease.is_group) {
    // Group cgroups are made under cgroupfs alone (CheckPlacement refuses systemd).
    std::string group = GroupCgroupPath(lease, systemd);
    spec.linux->cgroups_path = group;
    if (!spec.process) spec.process.emplace();
    spec.process->env.push_back("OW_CGROUP_DRIVER=cgroupfs");
    spec.process->env.push_back("OW_CGROUP_PARENT=" + group);
  }
  spec.linux->cgroups_path = CgroupsPath(lease, systemd, spec.linux->cgroups_path);
  // What kata-runtime reads from the specification of its machine.
  if (kind == RuntimeKind::kKata) AddKataAnnotations(spec);
}

Result<std::shared_ptr<Container>> Factory::CreatePlacedContainer(const Lease& lease,
                                                                  specs::Spec spec,
                                                                  const std::string& bundle,
                                                                  RuntimeKind kind) {
  const bool systemd = UseSystemdCgroup();
  Rollback undo;
  std::vector<std::string> made_dirs;
  if (lease.is_group) {
    // The group's cgroup has no process of its own: directories under every hierarchy.
    const std::string group = GroupCgroupPath(lease, systemd);
    for (const auto& root : CgroupRoots()) {
      std::string dir = root + group;
      std::string parent = root + "/orbweave";
      if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail("mkdir " + parent + ": " + lib::gocompat::ErrnoText(errno));
      }
      if (::mkdir(dir.c_str(), 0755) != 0) {
        return Fail("mkdir " + dir + ": " + lib::gocompat::ErrnoText(errno));
      }
      made_dirs.push_back(dir);
      undo.Add([dir] { ::rmdir(dir.c_str()); });
    }
  }
  State record;
  record.set_id(lease.id);
  record.set_status(v1::CONTAINER_STATUS_CREATING);
  for (const auto& [k, v] : spec.annotations) (*record.mutable_annotations())[k] = v;
  record.set_terminal(spec.process && spec.process->terminal);
  if (auto r = states_->Save(std::move(record)); !r) return Fail(r.error());
  undo.Add([this, id = lease.id] { DestroyRecord(id); });

  auto container = std::make_shared<Container>();
  auto runtime = newRuntime(lease.id, kind, spec.linux->cgroups_path);
  if (!runtime) return Fail(std::move(runtime.error()));
  container->runtime_ = std::move(*runtime);
  container->id_ = lease.id;
  container->bundle_ = bundle;
  container->spec_ = std::move(spec);
  container->group_dirs_ = std::move(made_dirs);
  undo.Commit();
  return container;
}

Result<std::optional<RuntimeStatus>> Factory::StatusAfterFailure(Container& c) {
  using Status = std::optional<RuntimeStatus>;
  if (c.Deleted() || !c.Created()) return Status();
  if (c.Exited()) return Status(RuntimeStatus::kStopped);
  auto state = c.Runtime().State();
  if (state) return Status(state->status);
  // The runtime no longer has it when a delete took it: that delete ends first.
  { std::lock_guard deleting(c.delete_mu_); }
  if (!c.Created() || c.Deleted()) return Status();
  return Fail(std::move(state.error()));
}

Result<> Factory::DeleteContainer(Container& c) {
  // One delete of a container at a time: the runtime's delete can take long (or hang until
  // its time limit) without any call about another container waiting for it.
  std::lock_guard deleting(c.delete_mu_);
  // Another delete finished while this one waited.
  if (c.Deleted()) return Fail(ErrNoContainerID(c.ID()));
  if (c.Created()) {
    // Forcing costs crun a kill it does not need once the init was waited for. A virtual
    // machine whose delete failed may still run: the failure is the caller's to see.
    if (auto r = c.Runtime().Delete(!c.Exited()); !r) {
      return Fail("could not delete container " + c.ID() + ": " + r.error().Text());
    }
    c.created_ = false;
  }
  c.deleted_ = true;
  for (const auto& dir : std::exchange(c.group_dirs_, {})) {
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
      logger::GetLogger().Error("could not cleanup cgroup: " + dir,
                                logger::String("error", lib::gocompat::ErrnoText(errno)));
    }
  }
  return {};
}

Result<StatePtr> Factory::Record(const std::string& id) { return states_->Get(id); }

Result<> Factory::Transition(State next) { return states_->Save(std::move(next)); }

void Factory::DestroyRecord(const std::string& id) { states_->Destroy(id); }

RuntimeKind Factory::RecordedKind(const std::string& id) {
  auto record = states_->Get(id);
  if (record && (*record)->annotations().contains(std::string(kKataSharedFS))) {
    return RuntimeKind::kKata;
  }
  return RuntimeKind::kCrun;
}

Result<std::shared_ptr<container::Runtime>> Factory::newRuntime(const std::string& id,
                                                                RuntimeKind kind,
                                                                std::string cgroups_path) {
  if (kind == RuntimeKind::kKata) {
    auto kata = KataContainer::New(id, UseSystemdCgroup(), kata_search_path_);
    if (!kata) return Fail(kata.error());
    return std::shared_ptr<container::Runtime>(std::move(*kata));
  }
  return std::shared_ptr<container::Runtime>(
      NewCrunRuntime(id, crun_.get(), std::move(cgroups_path)));
}

std::string Factory::LeftoverBundle(const std::string& id, RuntimeKind kind) {
  auto runtime = newRuntime(id, kind, "");
  if (!runtime) return {};
  auto state = (*runtime)->State();
  return state ? state->bundle : std::string();
}

Result<> Factory::RemoveLeftover(const std::string& id, RuntimeKind kind) {
  auto runtime = newRuntime(id, kind, "");
  if (!runtime) return Fail(std::move(runtime.error()));
  // The runtime keeps a container running when the agent dies; its processes go with it.
  (void)(*runtime)->Kill(SIGKILL, true);
  return (*runtime)->Delete(true);
}

void Factory::RemoveLeftoverGroupCgroup(const std::string& id) { (void)RemoveGroupCgroup(id); }

bool Factory::RemoveGroupCgroup(const std::string& id) {
  const std::string group = GroupCgroupPath(Lease(id, "", true), false);
  // Every hierarchy the runtime may have made the members' parent in, the unified one of a
  // hybrid host included.
  std::vector<std::string> roots = CgroupRoots();
  struct statfs unified {};
  if (::statfs("/sys/fs/cgroup/unified", &unified) == 0 &&
      static_cast<unsigned long>(unified.f_type) == CGROUP2_SUPER_MAGIC) {
    roots.push_back("/sys/fs/cgroup/unified");
  }
  bool gone = true;
  for (const auto& root : roots) {
    const std::string dir = root + group;
    if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
      gone = false;
      logger::Debug("group cgroup still in use", logger::String("path", dir),
                    logger::String("error", lib::gocompat::ErrnoText(errno)));
    }
  }
  return gone;
}

// ---- processes ----

struct ProcessManager::Entry {
  std::shared_ptr<iostream::StreamHandler> handler;
  std::optional<lib::ocirt::OwnedChild> child;
  pid_t pid = 0;
  std::shared_ptr<Runtime> runtime;  // tells how the init's end is recorded
  std::mutex stop_mu;
  std::atomic<bool> stopping{false};
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<Error> error;
  std::weak_ptr<Container> container;
  // The watch of its end on the loop, until the end came.
  std::mutex watch_mu;
  EventLoop::Handle watch = 0;
  // Taken on the loop when it ended.
  Result<std::optional<ExitStatus>> status;
  std::chrono::system_clock::time_point finished;

  // Waits for the recorded end; false when `timeout` passed first.
  bool WaitDone(std::optional<std::chrono::milliseconds> timeout) {
    std::unique_lock lock(done_mu);
    if (!timeout) {
      done_cv.wait(lock, [&] { return done; });
      return true;
    }
    return done_cv.wait_for(lock, *timeout, [&] { return done; });
  }
};

Result<EventLoop::Handle> WatchExit(EventLoop& loop, int pidfd, std::function<void()> ended) {
  if (pidfd < 0) {
    loop.Post(std::move(ended));
    return EventLoop::Handle{0};
  }
  return loop.Watch(pidfd, EPOLLIN, [ended = std::move(ended)](uint32_t) { ended(); });
}

ProcessManager::~ProcessManager() {
  {
    std::shared_lock lock(mu_);
    for (auto& [id, e] : processes_) ::kill(e->pid, SIGKILL);
  }
  // Their ends are taken on the loop, which outlives us; each uses us until it is recorded.
  std::unique_lock lock(waiting_mu_);
  waiting_cv_.wait(lock, [&] { return waiting_.empty(); });
}

Result<> ProcessManager::CreateContainerProcess(const std::shared_ptr<Container>& container,
                                                std::shared_ptr<iostream::StreamHandler> handler,
                                                const v1::NetworkStatus* network) {
  const std::string& id = container->ID();
  auto record = records_->Record(id);
  if (!record) return Fail(Wrap("failed to get container state", record.error()));
  auto entry = std::make_shared<Entry>();
  entry->handler = handler;
  entry->runtime = container->runtime_;
  entry->container = container;
  lib::ocirt::Stdio stdio;
  std::string console;
  if (handler) {
    stdio = handler->GetHandlerType().ProcessStdio();
    console = handler->GetHandlerType().ConsoleSocket();
  }
  bool made = false;
  auto child =
      container->Runtime().Create(container->spec_, container->Bundle(), stdio, console, &made);
  if (made) container->created_ = true;
  if (!child) return Fail(Wrap("failed to start container", child.error()));
  entry->pid = child->Pid();
  entry->child.emplace(std::move(*child));

  std::unique_lock lock(mu_);
  processes_[id] = entry;
  Result<> stream_started;
  if (handler) stream_started = handler->Start();
  Result<> waiting;
  {
    std::lock_guard wl(waiting_mu_);
    waiting_.insert(entry);
  }
  if (loop_ == nullptr) {
    waiting = Fail("no event loop");
  } else {
    // The end may come at once: it waits on the loop until its watch is known.
    std::lock_guard watch(entry->watch_mu);
    auto watched =
        start_waiting_(*loop_, entry->child->PidFd(), [this, entry, id] { Exited(entry, id); });
    if (watched) {
      entry->watch = *watched;
    } else {
      waiting = Fail(watched.error());
    }
  }
  if (!waiting) {
    // Nobody would ever record this process's end: it goes now, and the caller's undo
    // removes the rest (the handler's output copies end with it).
    processes_.erase(id);
    {
      std::lock_guard wl(waiting_mu_);
      waiting_.erase(entry);
    }
    (void)entry->child->Signal(SIGKILL);
    if (auto status = entry->child->Wait(std::chrono::seconds(10)); status && *status) {
      container->exited_ = true;
    }
    return Fail(Wrap("failed to wait for container process", waiting.error()));
  }
  if (!stream_started) return Fail(Wrap("failed to get stream", stream_started.error()));
  State next = **record;
  next.set_status(v1::CONTAINER_STATUS_CREATED);
  *next.mutable_created() = api::v1::TimestampFromTime(std::chrono::system_clock::now());
  next.set_pid(entry->pid);
  if (network != nullptr) *next.mutable_network() = *network;
  // Annotations a runtime wrote at its create (kata-runtime's) show in the record.
  for (const auto& [k, v] : container->spec_.annotations) (*next.mutable_annotations())[k] = v;
  return records_->Transition(std::move(next));
}

void ProcessManager::Exited(const std::shared_ptr<Entry>& entry, const std::string& id) {
  {
    std::lock_guard watch(entry->watch_mu);
    if (entry->watch != 0) loop_->Unwatch(std::exchange(entry->watch, 0));
  }
  // The pidfd is readable (or the exit was kept): this returns at once.
  entry->status = entry->child->Wait(std::nullopt);
  entry->finished = std::chrono::system_clock::now();
  if (auto c = entry->container.lock(); c && entry->status) c->exited_ = true;
  if (!entry->handler) {
    Finish(entry, id);
    return;
  }
  // The copies may still be reading what the process wrote last, on a loop of their own (a
  // relay loop, which this loop must not wait for from its own thread): the end is recorded
  // once they reach the end, and then the handler's stop waits for nothing.
  entry->handler->WhenDrained(
      [this, entry, id] { loop_->Post([this, entry, id] { Finish(entry, id); }); });
}

void ProcessManager::Finish(const std::shared_ptr<Entry>& entry, const std::string& id) {
  const auto& status = entry->status;
  const auto finished = entry->finished;
  std::vector<Error> errors;
  if (entry->handler) {
    if (auto r = entry->handler->Stop(); !r) errors.push_back(r.error());
  }
  {
    std::unique_lock lock(mu_);
    processes_.erase(id);
  }
  {
    std::lock_guard stop(entry->stop_mu);
    auto record = records_->Record(id);
    if (!record) {
      errors.insert(errors.begin(), record.error());
    } else {
      State next = **record;
      next.set_status(v1::CONTAINER_STATUS_STOPPED);
      *next.mutable_finished() = api::v1::TimestampFromTime(finished);
      ProcessExit exit;
      if (status && *status) exit = entry->runtime->InitExit(**status);
      next.mutable_exit_status()->set_exit_code(exit.code);
      next.mutable_exit_status()->set_exit_desc(exit.desc);
      // The end happened all the same: whoever stopped it hears both.
      if (auto r = records_->Transition(std::move(next)); !r) {
        errors.push_back(
            Wrap("container " + id + " stopped, but its new state could not be saved", r.error()));
      }
    }
  }
  {
    std::lock_guard lock(entry->done_mu);
    if (errors.size() == 1) entry->error = errors[0];
    if (errors.size() > 1) entry->error = iostream::CombineErrors(errors);
    entry->done = true;
    entry->done_cv.notify_all();
  }
  // The last use of this manager: its destructor may go on from here.
  std::lock_guard lock(waiting_mu_);
  waiting_.erase(entry);
  waiting_cv_.notify_all();
}

Result<> ProcessManager::StartContainerProcess(Container& container) {
  const std::string& id = container.ID();
  auto record = records_->Record(id);
  if (!record) return Fail(Wrap("failed to get container", record.error()));
  std::shared_ptr<Entry> entry;
  {
    std::shared_lock lock(mu_);
    auto it = processes_.find(id);
    if (it != processes_.end()) entry = it->second;
  }
  if (!entry) return Fail("no container process found for " + id);
  Result<> started;
  {
    std::lock_guard stop(entry->stop_mu);
    started = container.Runtime().Start();
    if (started) {
      auto current = records_->Record(id);
      State next = current ? **current : **record;
      *next.mutable_started() = api::v1::TimestampFromTime(std::chrono::system_clock::now());
      next.set_status(v1::CONTAINER_STATUS_RUNNING);
      if (auto r = records_->Transition(std::move(next)); !r) {
        (void)entry->child->Signal(SIGKILL);
        return Fail(Wrap("failed to kill the container", r.error()));
      }
      return {};
    }
  }
  Error failure = Wrap("failed to exec container", started.error());
  // A runtime may fail after it let the process run: unless it still has the process waiting,
  // the process goes (its end recorded) before the failure is told, so that no program runs
  // that the record calls created.
  if (auto state = container.Runtime().State(); state && state->status == RuntimeStatus::kCreated) {
    return Fail(std::move(failure));
  }
  if (!killStarted(container, *entry)) {
    return Fail(
        Error(failure.Text() + "; container " + id + " did not end after SIGKILL", failure));
  }
  return Fail(std::move(failure));
}

bool ProcessManager::killStarted(Container& container, Entry& entry) {
  // Its end is recorded under the stop lock, which is not held here.
  entry.stopping = true;
  (void)container.Runtime().Kill(SIGKILL, true);
  (void)entry.child->Signal(SIGKILL);
  return entry.WaitDone(kStartKillGrace);
}

Result<> ProcessManager::StopContainerProcess(Container& container, int signal,
                                              std::chrono::milliseconds timeout,
                                              std::chrono::milliseconds kill_grace) {
  const std::string& id = container.ID();
  std::shared_ptr<Entry> entry;
  {
    std::shared_lock lock(mu_);
    auto it = processes_.find(id);
    if (it != processes_.end()) entry = it->second;
  }
  if (!entry) return Fail("no process for container " + id);
  if (timeout.count() == 0) timeout = std::chrono::seconds(30);
  auto result = [&]() -> Result<> {
    std::lock_guard lock(entry->done_mu);
    if (entry->error) return Fail(*entry->error);
    return {};
  };
  bool first = !entry->stopping.exchange(true);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Read while the init runs: after the timeout its processes go by the cgroup, without a
  // runtime program that could hang as the first one did.
  const std::vector<std::string> cgroups = OwnCgroupsOf(entry->pid);
  if (first) {
    // A runtime that hangs holds the stop no longer than its timeout.
    if (auto r = container.Runtime().Kill(signal, true, timeout); !r) {
      // The signal did not go out: the process is killed rather than left running with
      // every later stop waiting on it.
      logger::GetLogger().Warn("could not signal process, killing it", logger::String("id", id),
                               logger::Err(r.error()));
      (void)entry->child->Signal(SIGKILL);
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (!entry->WaitDone(std::max(left, std::chrono::milliseconds(0)))) {
    if (cgroups.empty()) {
      (void)container.Runtime().Kill(SIGKILL, true, kill_grace);
    } else {
      (void)KillCgroups(cgroups, std::chrono::seconds(1));
    }
    (void)entry->child->Signal(SIGKILL);
    if (!entry->WaitDone(kill_grace)) {
      return Fail("container " + id + " did not end after SIGKILL");
    }
  }
  return result();
}

std::shared_ptr<iostream::StreamHandler> ProcessManager::GetContainerProcessIOStreamHandler(
    const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = processes_.find(id);
  return it == processes_.end() ? nullptr : it->second->handler;
}

bool ProcessManager::HasContainerProcess(const std::string& id) {
  std::shared_lock lock(mu_);
  return processes_.contains(id);
}

pid_t ProcessManager::GetContainerPid(const std::string& id) {
  std::shared_lock lock(mu_);
  auto it = processes_.find(id);
  return it == processes_.end() ? 0 : it->second->pid;
}

namespace {
// Whether `pid` is in its exit (the kernel's PF_EXITING in the flags of /proc/<pid>/stat).
bool Exiting(pid_t pid) {
  constexpr unsigned long kExiting = 0x4;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const size_t end = stat.rfind(") ");
  if (end == std::string::npos) return false;
  // After the name: state, ppid, pgrp, session, tty, tpgid, flags.
  std::istringstream fields(stat.substr(end + 2));
  std::string skip;
  for (int i = 0; i < 6; ++i) fields >> skip;
  unsigned long flags = 0;
  return static_cast<bool>(fields >> flags) && (flags & kExiting) != 0;
}
}  // namespace

bool ProcessManager::InitEnded(const std::string& id, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    if (InitEndedNow(id)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ProcessManager::InitEndedNow(const std::string& id) {
  std::shared_ptr<Entry> entry;
  {
    std::shared_lock lock(mu_);
    auto it = processes_.find(id);
    if (it == processes_.end()) return false;
    entry = it->second;
  }
  {
    std::lock_guard lock(entry->done_mu);
    if (entry->done) return true;
  }
  // Our child until its end is recorded: unreaped (a zombie, seen without reaping it) or
  // reaped on the loop, where its end is being recorded.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(entry->pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errno == ECHILD;
  if (info.si_pid == entry->pid) return true;
  // Or ending: a namespace's init stays so until every other process of it has gone (an exec
  // that was joining it among them).
  return Exiting(entry->pid);
}

// ---- exec ----

namespace {
// What the runtime gives the process of `handler`.
std::pair<lib::ocirt::Stdio, std::string> ExecIO(iostream::StreamHandler* handler) {
  if (handler == nullptr) return {};
  return {handler->GetHandlerType().ProcessStdio(), handler->GetHandlerType().ConsoleSocket()};
}
}  // namespace

Result<std::unique_ptr<ExecProcess>> ExecProcess::Start(
    Container& container, const specs::Process& process,
    std::shared_ptr<iostream::StreamHandler> handler) {
  auto [stdio, console] = ExecIO(handler.get());
  auto child = container.Runtime().Exec(process, stdio, console);
  if (!child) return Fail(child.error());
  return Adopt(std::move(*child), std::move(handler));
}

void ExecProcess::Launch(Container& container, const specs::Process& process,
                         iostream::StreamHandler* handler, EventLoop& loop,
                         std::function<void(Result<ExecChild>)> started) {
  auto [stdio, console] = ExecIO(handler);
  container.Runtime().ExecThen(process, stdio, console, loop, std::move(started));
}

Result<std::unique_ptr<ExecProcess>> ExecProcess::Adopt(
    ExecChild child, std::shared_ptr<iostream::StreamHandler> handler) {
  std::unique_ptr<ExecProcess> exec(new ExecProcess(std::move(child), handler));
  if (handler) {
    if (auto r = handler->Start(); !r) {
      (void)exec->Signal(SIGKILL);
      return Fail(Wrap("failed to get stream", r.error()));
    }
  }
  return exec;
}

ExecProcess::~ExecProcess() {
  if (!waited_) {
    (void)Signal(SIGKILL);
    (void)Wait();
  }
}

pid_t ExecProcess::Pid() const {
  if (const auto* command = std::get_if<Process>(&child_)) return command->Pid();
  return std::get<lib::ocirt::OwnedChild>(child_).Pid();
}

int ExecProcess::PidFd() const {
  if (const auto* command = std::get_if<Process>(&child_)) return command->PidFd();
  return std::get<lib::ocirt::OwnedChild>(child_).PidFd();
}

Result<> ExecProcess::Signal(int signal) {
  if (auto* command = std::get_if<Process>(&child_)) return command->Kill(signal);
  return std::get<lib::ocirt::OwnedChild>(child_).Signal(signal);
}

Result<ExitStatus> ExecProcess::WaitProcess() {
  waited_ = true;
  if (auto* command = std::get_if<Process>(&child_)) return command->Wait(*Context::Background());
  auto status = std::get<lib::ocirt::OwnedChild>(child_).Wait(std::nullopt);
  if (!status) return Fail(status.error());
  return **status;
}

Result<ProcessExit> ExecProcess::Wait() {
  auto status = WaitProcess();
  Result<> stopped;
  if (handler_) stopped = handler_->Stop();
  if (!status) return Fail(status.error());
  if (!stopped) return Fail(stopped.error());
  return ExitFromStatus(*status);
}

}  // namespace ow::container
