// The parts of a container, in the order a creation makes them: its network namespace, its
// bundle, its runtime's container with its state record, the relay of its output to its log,
// its networks and its init process.
#include "internal/app/vuzuvivoz/parts.h"

#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/pkg/errors/job_error.h"
#include "internal/pkg/logger/logger.h"
#include "internal/pkg/ocibundle/injector/injector.h"
#include "internal/pkg/ocispec/generator.h"
#include "internal/pkg/osfs/host.h"
#include "lib/base/thread.h"

namespace ow::vuzuvivoz {

namespace specs = lib::ocirt::specs;

namespace {

// A request the network steps refuse as invalid says so to its caller.
Error NetworkError(Error cause) {
  Error e = Wrap("could not setup network", std::move(cause));
  if (auto code = e.FindCode()) e = std::move(e).WithCode(*code);
  return e;
}

// What the container is given, for the debug log.
void LogResources(const logger::Logger& log, const specs::Spec& spec) {
  if (!spec.linux || !spec.linux->resources) return;
  const auto& res = *spec.linux->resources;
  std::vector<logger::Field> fields;
  if (res.cpu) {
    fields.push_back(logger::String("cpus", res.cpu->cpus));
    fields.push_back(logger::String("mems", res.cpu->mems));
  }
  // A field views its text, which must outlive the log call.
  std::string mem;
  if (res.memory && res.memory->limit) {
    mem = std::to_string(*res.memory->limit);
    fields.push_back(logger::String("mem", mem));
  }
  if (!fields.empty()) log.Log(logger::Level::kDebug, "Resource allocation", fields);
}

}  // namespace

// The namespace its networks are joined in, made before the bundle so that the bundle's host
// files see it.
class Containers::NetworkNamespacePart final : public Containers::Part {
 public:
  constexpr NetworkNamespacePart()
      : Part("network namespace", "Error while cleaning up network interfaces", true) {}

  Result<> Make(Containers& owner, Creation& c) const override {
    if (c.request.network_interfaces().empty()) return {};
    auto ns = owner.networks_->NewNamespace();
    if (!ns) return Fail(std::move(ns.error()));
    c.held->netns = std::move(*ns);
    ocispec::Generator::New(c.spec.get())
        .AddOrReplaceLinuxNamespace("network", "/proc/" + std::to_string(::getpid()) + "/fd/" +
                                                   std::to_string(c.held->netns.Get()));
    return {};
  }

  // Once its networks are joined, the namespace is theirs, and they go with it: last, after the
  // bundle, so that a virtual machine is gone before its interfaces are.
  // A set-up that failed may have left networks attached (its own undo could not delete
  // them): they go the same way, while the namespace is still held.
  Result<> CleanUp(Containers& owner, const std::string& id, Held& held) const override {
    if (held.joined) {
      if (auto r = owner.networks_->CleanupNetworks(id); !r) return r;
      held.joined = false;
    }
    held.netns.Reset();
    return {};
  }
};

// The bundle: the image's root file system with the specification the other parts edited,
// written once. The manager that holds the bundles starts at the agent's start, taking down what
// bundles an earlier run left.
class Containers::BundlePart final : public Containers::Part {
 public:
  constexpr BundlePart() : Part("bundle", "Error while deleting bundle", false) {}

  Result<> Make(Containers& owner, Creation& c) const override {
    const ocibundle::Injectors injectors =
        ocibundle::injector::NewChain(c.user_spec, c.log_path, owner.leases_->Resources(), c.lease);
    auto last_edit = [&](specs::Spec& spec) -> Result<> {
      for (const auto& part : owner.parts_) part->Prepare(owner, c, spec);
      return {};
    };
    if (auto r = owner.bundle_manager_->CreateBundle(c.id, c.request.image().path(), c.spec,
                                                     injectors, last_edit);
        !r) {
      return Fail(Wrap("failed to create bundle", std::move(r.error())));
    }
    c.bundle = owner.bundle_manager_->GetBundle(c.id);
    return {};
  }

  // An earlier run's bundle directories go one by one, after the container that used them;
  // the manager, which starts after them (Recover), holds only this run's.
  Result<> CleanUp(Containers& owner, const std::string& id, Held& held) const override {
    while (!held.earlier_bundles.empty()) {
      if (auto r = bundle::RemoveLeftoverBundle(held.earlier_bundles.back()); !r) return r;
      held.earlier_bundles.pop_back();
    }
    if (held.phase == Held::Phase::kLeftOver && owner.bundle_manager_ == nullptr) return {};
    return owner.bundle_manager_->DeleteBundle(id);
  }

  Result<> Recover(Containers& owner) const override {
    auto bundles = bundle::NewManager(owner.directory_ + "/bundle", std::move(owner.bundle_steps_));
    if (!bundles) return Fail(Wrap("failed to create bundle manager ", std::move(bundles.error())));
    owner.bundle_manager_ = std::move(*bundles);
    return {};
  }
};

// The runtime's container with its cgroups and its state record (the record itself goes after
// the last part).
class Containers::RuntimePart final : public Containers::Part {
 public:
  constexpr RuntimePart() : Part("container", "Error while deleting container", false) {}

  Result<> Check(Containers& owner, Creation& c) const override {
    if (auto r = owner.factory_->CheckPlacement(c.placement); !r) {
      return Fail(Wrap("failed to create container", std::move(r.error())));
    }
    return {};
  }

  // Its placement is the last edit before config.json is written.
  void Prepare(Containers& owner, Creation& c, specs::Spec& spec) const override {
    owner.factory_->PlaceSpec(c.placement, c.kind, spec);
  }

  Result<> Make(Containers& owner, Creation& c) const override {
    auto made =
        owner.factory_->CreatePlacedContainer(c.placement, *c.spec, c.bundle->Path(), c.kind);
    if (!made) return Fail(Wrap("failed to create container", std::move(made.error())));
    {
      // Calls find it by its record (under held_mu_) once it is made whole.
      std::scoped_lock lock(c.held->mu, owner.held_mu_);
      c.held->container = std::move(*made);
      c.held->recorded = true;
    }
    LogResources(c.log, *c.spec);
    return {};
  }

  // What an earlier run left of every container goes after its networks (while the containers
  // still hold their namespaces) and before its bundles.
  bool LeftoversAfterRecover() const override { return true; }

  Result<> CleanUp(Containers& owner, const std::string& id, Held& held) const override {
    if (!held.container) return removeLeftover(owner, id);
    auto r = owner.factory_->DeleteContainer(*held.container);
    if (!r && container::IsNoContainerID(r.error())) return {};
    return r;
  }

 private:
  // An earlier run's: what still runs of it is killed and its runtime deletes it (a virtual
  // machine has only its record; a creation cut short before its runtime made the container
  // left no directory), then its directory goes, never past a mount inside it.
  static Result<> removeLeftover(Containers& owner, const std::string& id) {
    const std::string dir = owner.directory_ + "/container/" + id;
    const container::RuntimeKind kind = owner.factory_->RecordedKind(id);
    struct stat st {};
    if (kind == container::RuntimeKind::kKata || ::lstat(dir.c_str(), &st) == 0) {
      if (auto r = owner.factory_->RemoveLeftover(id, kind); !r) {
        logger::Warn("could not delete container of an earlier run", logger::String("id", id),
                     logger::Err(r.error()));
      }
    }
    if (auto r = osfs::RemoveAllOneFilesystem(dir); !r) {
      return Fail("while removing " + dir + ": " + r.error().Text());
    }
    owner.factory_->RemoveLeftoverGroupCgroup(id);
    logger::Debug("container of an earlier run removed", logger::String("id", id));
    return {};
  }
};

// The relay of the init's output, with the container's log file as its first reader.
class Containers::LogPart final : public Containers::Part {
 public:
  constexpr LogPart() : Part("log", "Error while stopping container I/O stream", true) {}

  Result<> Make(Containers& owner, Creation& c) const override {
    auto log_stream = iostream::LogStream::New(c.log_path);
    if (!log_stream) return Fail(std::move(log_stream.error()));
    const bool terminal = c.spec->process && c.spec->process->terminal;
    // Copied on a relay loop, whose writers never wait: the attach clients' and the log
    // followers' queue what they get (cut off when too far behind), and the log file's write is
    // a plain blocking write to a local file, which the page cache takes at once (a loop copies
    // more than 1 GB/s of records this way); a disk that stalls it holds the containers of that
    // loop.
    auto handler = iostream::StreamHandler::New(
        terminal ? iostream::NewTerminalHandlerType(c.bundle->Path())
                 : iostream::NewPipeHandlerType(),
        owner.relayLoop(), iostream::StreamHandler::LoopStop::kWaitForEnd);
    if (!handler) {
      (void)(*log_stream)->Close();
      return Fail(std::move(handler.error()));
    }
    (*handler)->Add(*log_stream);
    c.held->streams = std::move(*handler);
    return {};
  }

  // Once the init process was made, the streams are its own: its end stops them.
  Result<> CleanUp(Containers& owner, const std::string& id, Held& held) const override {
    if (!held.streams || owner.process_manager_->HasContainerProcess(id)) return {};
    return held.streams->Stop();
  }
};

// The container's networks, joined in its namespace. The agent's start deletes those an earlier
// run left before its containers go (parts recover the last made first): the namespaces are
// then held only by those containers, and the plug-ins reach the interfaces inside.
class Containers::NetworksPart final : public Containers::Part {
 public:
  constexpr NetworksPart() : Part("networks", "Error while cleaning up network interfaces", true) {}

  Result<> Check(Containers& owner, Creation& c) const override {
    if (!c.checked.network_plan) return {};
    if (auto r = owner.networks_->FindPlugins(*c.checked.network_plan); !r) {
      return Fail(NetworkError(std::move(r.error())));
    }
    c.network_plan = std::move(c.checked.network_plan);
    return {};
  }

  Result<> Make(Containers& owner, Creation& c) const override {
    if (!c.held->netns) return {};
    // From the first ADD on, what is attached is taken down with the namespace.
    c.held->joined = true;
    auto status = owner.networks_->SetupNetworks(
        c.id, c.held->netns, c.request.network_interfaces(), std::move(c.network_plan));
    if (!status) return Fail(NetworkError(std::move(status.error())));
    c.network = std::move(*status);
    return {};
  }

  // They go with their namespace (see NetworkNamespacePart); those an earlier run left (its
  // kept record) go here, before its container, which still holds the namespace. What cannot
  // be deleted stays recorded for the next start.
  Result<> CleanUp(Containers& owner, const std::string& id, Held& held) const override {
    if (held.phase != Held::Phase::kLeftOver || held.container != nullptr) return {};
    if (auto r = owner.networks_->CleanupKeptNetwork(id); !r) {
      logger::Warn("could not clean up the networks of an earlier run", logger::String("id", id),
                   logger::Err(r.error()));
    }
    return {};
  }
};

namespace {

bool HasEffectiveCapability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

std::string LimitText(uint64_t bytes) {
  return bytes == RLIM_INFINITY ? std::string("unlimited") : std::to_string(bytes) + " bytes";
}

// Raising a hard limit above the agent's own takes CAP_SYS_RESOURCE, which the root of some
// hosts lacks; the runtime's refusal then names neither the limit asked nor the one there is.
std::string LockedMemoryRefusal(const specs::Spec& spec) {
  if (!spec.process) return {};
  for (const specs::POSIXRlimit& limit : spec.process->rlimits) {
    if (limit.type != "RLIMIT_MEMLOCK") continue;
    rlimit own{};
    if (::getrlimit(RLIMIT_MEMLOCK, &own) != 0 || own.rlim_max == RLIM_INFINITY) return {};
    if (std::max(limit.hard, limit.soft) <= own.rlim_max) return {};
    if (HasEffectiveCapability(CAP_SYS_RESOURCE)) return {};
    return "cannot raise the locked-memory limit (RLIMIT_MEMLOCK) to " +
           LimitText(std::max(limit.hard, limit.soft)) + ": the agent's hard limit is " +
           LimitText(own.rlim_max) + " and it lacks CAP_SYS_RESOURCE to raise it";
  }
  return {};
}

}  // namespace

// The init process, made by the runtime's create. Held from before the create: a create that
// fails half-way may have made the process (and the runtime's container), which go before the
// rest is taken down.
class Containers::ProcessPart final : public Containers::Part {
 public:
  constexpr ProcessPart() : Part("process", "Error while killing the init process", true, true) {}

  Result<> Make(Containers& owner, Creation& c) const override {
    if (auto r = owner.process_manager_->CreateContainerProcess(c.held->container, c.held->streams,
                                                                c.network ? &*c.network : nullptr);
        !r) {
      if (std::string refusal = LockedMemoryRefusal(*c.spec); !refusal.empty()) {
        return Fail(
            errors::JobError("failed to create container", Wrap(refusal, std::move(r.error())))
                .Err());
      }
      return Fail(errors::JobError("failed to create container", r.error()).Err());
    }
    return {};
  }

  // Its end is recorded before the record goes.
  Result<> CleanUp(Containers& owner, const std::string& id, Held& held) const override {
    if (!held.container || !owner.process_manager_->HasContainerProcess(id)) return {};
    return owner.process_manager_->StopContainerProcess(*held.container, SIGKILL,
                                                        std::chrono::seconds(10));
  }
};

const Containers::Parts& Containers::ContainerParts() {
  static const Parts parts = {
      std::make_shared<const NetworkNamespacePart>(), std::make_shared<const BundlePart>(),
      std::make_shared<const RuntimePart>(),          std::make_shared<const LogPart>(),
      std::make_shared<const NetworksPart>(),         std::make_shared<const ProcessPart>()};
  return parts;
}

Result<> Containers::recoverParts() {
  bool leftovers = false;
  for (auto it = parts_.rbegin(); it != parts_.rend(); ++it) {
    if (auto r = (*it)->Recover(*this); !r) return r;
    if ((*it)->LeftoversAfterRecover()) {
      leftovers = true;
      if (auto r = recoverContainers(); !r) return r;
    }
  }
  if (!leftovers) return recoverContainers();
  return {};
}

Result<> Containers::recoverContainers() {
  namespace fs = std::filesystem;
  // Every container of an earlier run has its record (a virtual machine's only that), and
  // those of crun a directory of crun's too (crun's own files start with a dot).
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(directory_ + "/container", ec)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with(".")) ids.insert(std::move(name));
  }
  if (ec) return Fail("while reading " + directory_ + "/container: " + ec.message());
  for (std::string& key : state_manager_->Keys()) ids.insert(std::move(key));
  // And the kept network records of the networks it left.
  for (const auto& e : fs::directory_iterator(directory_ + "/network", ec)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with(".")) ids.insert(std::move(name));
  }
  // Its bundle directories are named at random: each goes with the container its runtime says
  // it was made for, and one no runtime names goes by itself, under its own name.
  std::map<std::string, std::string> bundle_of;  // bundle directory name -> container
  for (const std::string& id : ids) {
    const container::RuntimeKind kind = factory_->RecordedKind(id);
    struct stat st {};
    if (kind != container::RuntimeKind::kKata &&
        ::lstat((directory_ + "/container/" + id).c_str(), &st) != 0) {
      continue;
    }
    if (std::string b = factory_->LeftoverBundle(id, kind); !b.empty()) {
      bundle_of[fs::path(b).filename().string()] = id;
    }
  }
  std::map<std::string, std::vector<std::string>> bundles;  // container -> its directories
  std::set<std::string> lone_bundles;
  for (std::string& dir : bundle::LeftoverBundles(directory_ + "/bundle")) {
    const std::string name = fs::path(dir).filename().string();
    if (auto it = bundle_of.find(name); it != bundle_of.end()) {
      bundles[it->second].push_back(std::move(dir));
    } else if (!ids.contains(name)) {
      lone_bundles.insert(name);
      bundles[name].push_back(std::move(dir));
    }
  }
  for (const std::string& name : lone_bundles) ids.insert(name);
  // Each is held as what is left of a container, and goes by the clean-up of any container's
  // end; its record goes last, also one a crash left empty or unreadable (records are not
  // flushed to disk), so by its key rather than by what it says.
  // The bundles no runtime named go once the containers are gone, which may still have used
  // them.
  std::vector<std::pair<std::string, std::shared_ptr<Held>>> left, lone;
  for (const std::string& id : ids) {
    auto held = std::make_shared<Held>();
    held->phase = Held::Phase::kLeftOver;
    held->recorded = !lone_bundles.contains(id);
    if (auto it = bundles.find(id); it != bundles.end()) held->earlier_bundles = it->second;
    for (const auto& part : parts_) held->parts.push_back(part.get());
    (held->recorded ? left : lone).emplace_back(id, std::move(held));
  }
  if (auto r = cleanUpEach(left); !r) return r;
  return cleanUpEach(lone);
}

Result<> Containers::cleanUpEach(
    const std::vector<std::pair<std::string, std::shared_ptr<Held>>>& left) {
  // Each container is runs of its runtime of its own: they go side by side, a few at a time.
  constexpr std::size_t kCleaners = 16;
  std::atomic<std::size_t> next{0};
  std::vector<Result<>> results(left.size());
  auto clean = [&] {
    for (std::size_t i; (i = next++) < left.size();) {
      results[i] = left[i].second->CleanUp(left[i].first, *this, nullptr);
    }
  };
  std::vector<std::thread> cleaners;
  for (std::size_t i = 1; i < std::min(kCleaners, left.size()); ++i) {
    auto started = TryStartThread(clean);
    if (!started) break;  // the others (and this thread) take its share
    cleaners.push_back(std::move(*started));
  }
  clean();
  for (auto& t : cleaners) t.join();
  // What cannot be removed ends the start: a later container of the same identifier would
  // meet it.
  for (auto& r : results) {
    if (!r) return r;
  }
  return {};
}

Result<> Containers::Held::CleanUp(const std::string& id, Containers& owner,
                                   const logger::Logger* log) {
  std::lock_guard lock(mu);
  std::vector<Error> failures;
  for (auto it = parts.rbegin(); it != parts.rend();) {
    const Part& part = **it;
    if (auto r = part.CleanUp(owner, id, *this); !r) {
      if (log != nullptr) {
        const std::string failure(part.Failure());
        if (part.LogsID()) {
          log->Error(failure, logger::String("id", id), logger::Err(r.error()));
        } else {
          log->Error(failure, logger::Err(r.error()));
        }
      }
      failures.push_back(std::move(r.error()));
      ++it;
      continue;
    }
    it = decltype(it)(parts.erase(std::next(it).base()));
  }
  // The record stays while any part does, so that a later delete still finds it and repeats
  // what failed.
  if (parts.empty() && recorded) {
    // Unlisted before it goes.
    recorded = false;
    owner.factory_->DestroyRecord(id);
  }
  if (failures.empty()) return {};
  if (failures.size() == 1) return Fail(std::move(failures[0]));
  return Fail(iostream::CombineErrors(failures));
}

bool Containers::Held::Empty() {
  std::lock_guard lock(mu);
  return parts.empty() && !recorded;
}

}  // namespace ow::vuzuvivoz
