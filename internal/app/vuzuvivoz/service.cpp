#include "internal/app/vuzuvivoz/service.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "internal/app/vuzuvivoz/create_hook.h"
#include "internal/app/vuzuvivoz/service_internal.h"
#include "internal/pkg/container/notify.h"
#include "internal/pkg/logger/logger.h"
#include "internal/pkg/persistence/persistence.h"
#include "lib/gocompat/gocompat.h"
#include "lib/ocirt/child.h"
#include "pkg/config/config.h"
#include "pkg/config/directories.h"

namespace ow::vuzuvivoz {

OptionPtr WithDirectory(std::string path) {
  return std::make_shared<Option>([path = std::move(path)](Service& s) -> Result<> {
    s.directory_ = path;
    return {};
  });
}

OptionPtr WithStandaloneMode(bool standalone) {
  return std::make_shared<Option>([standalone](Service& s) -> Result<> {
    s.standalone_ = standalone;
    return {};
  });
}

OptionPtr WithGossipCluster(std::shared_ptr<cluster::Cluster> gossip_cluster) {
  return std::make_shared<Option>(
      [gossip_cluster = std::move(gossip_cluster)](Service& s) -> Result<> {
        s.gossip_cluster_ = gossip_cluster;
        return {};
      });
}

OptionPtr WithStaticDevicesConfig(std::string path) {
  return std::make_shared<Option>([path = std::move(path)](Service& s) -> Result<> {
    s.static_devices_config_path_ = path;
    return {};
  });
}

Result<std::unique_ptr<Service>> NewService(const std::vector<OptionPtr>& options) {
  Environment environment;
  environment.containers_need_tls = true;
  return ServiceBuilder::Build(options, std::move(environment));
}

namespace {

Result<> MakeDirectory(const std::string& path, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Fail("mkdir " + path + ": " + lib::gocompat::ErrnoText(ec.value()));
  if (::chmod(path.c_str(), mode) != 0) {
    return Fail("chmod " + path + ": " + lib::gocompat::ErrnoText(errno));
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Service>> ServiceBuilder::Build(const std::vector<OptionPtr>& options,
                                                       Environment environment) {
  std::unique_ptr<Service> s(new Service());
  for (const OptionPtr& option : options) {
    if (option == nullptr) continue;
    if (auto applied = (*option)(*s); !applied) return Fail(std::move(applied.error()));
  }
  if (s->directory_.empty()) s->directory_ = config::orbweaveDirectory.Path("compute");
  // Every caller is admitted, and a container can bind any host path: only callers with a
  // certificate of the node's authority may make them. Standalone mode always has one.
  if (environment.containers_need_tls && !s->standalone_ &&
      !config::GetTLSConfiguration().present) {
    s->container_refusal_ =
        "container calls are served only over mutual TLS: no TLS configuration "
        "(authentication.tls) is set";
    logger::Warn("container calls are refused: no TLS configuration (authentication.tls) is set");
  }
  for (const char* name : {"container", "log", "bootstrap"}) {
    if (auto r = MakeDirectory(s->directory_ + "/" + name, 0700); !r) return Fail(r.error());
  }
  if (config::GetMountNamespace()) {
    struct stat st {};
    if (::stat((s->directory_ + "/bootstrap/bootstrap.sif").c_str(), &st) != 0) {
      // Bundle mounts made later must reach the namespaces the containers get.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr) != 0) {
        return Fail(lib::gocompat::ErrnoText(errno));
      }
    }
  }
  auto state_store = persistence::NewStore(s->directory_, "state");
  if (!state_store) {
    return Fail(Wrap("failed to create state persistence store ", std::move(state_store.error())));
  }
  s->state_manager_ = std::make_unique<container::StateManager>(std::move(*state_store),
                                                                container::NewStateNotifier());

  // Leases live in memory only; the "lease" store is opened (its directory made) and never used.
  if (auto lease_store = persistence::NewStore(s->directory_, "lease"); !lease_store) {
    return Fail(Wrap("failed to create lease persistence store ", std::move(lease_store.error())));
  }
  s->create_hook_ = environment.create_hook ? std::move(environment.create_hook)
                                            : std::function<Result<>(std::string_view)>(
                                                  CheckCreateStep);

  const std::string bundle_root = s->directory_ + "/bundle";
  auto factory = container::Factory::New(
      s->directory_ + "/container", s->state_manager_.get(), {bundle_root},
      environment.kata_search_path.empty() ? lib::ocirt::KataSearchPath()
                                           : std::move(environment.kata_search_path));
  if (!factory) return Fail(Wrap("failed to create container factor ", std::move(factory.error())));
  s->factory_ = std::move(*factory);
  // Making the thread that waits for a container's init is a step of its creation.
  s->process_manager_ = std::make_unique<container::ProcessManager>(
      s->factory_.get(),
      [hook = s->create_hook_](std::function<void()> task) -> Result<std::thread> {
        if (auto r = hook("waiter"); !r) return Fail(std::move(r.error()));
        return container::StartThread(std::move(task));
      });
  if (environment.networks) {
    s->networks_ = environment.networks();
  } else {
    auto networks = s->newNetworks();
    if (!networks) {
      return Fail(Wrap("failed to create network manager : ", std::move(networks.error())));
    }
    s->networks_ = std::move(*networks);
  }
  // The networks of an earlier run go while their containers still hold the namespaces, so that
  // the plug-ins reach the interfaces inside; then the containers, before their bundles.
  if (auto r = s->networks_->CleanupKeptNetworks(); !r) {
    logger::Warn("could not clean up the networks of an earlier run", logger::Err(r.error()));
  }
  s->cleanLeftovers();
  bundle::CleanStaleBundles(bundle_root);
  auto bundles = bundle::NewManager(bundle_root, s->create_hook_);
  if (!bundles) return Fail(Wrap("failed to create bundle manager ", std::move(bundles.error())));
  s->bundle_manager_ = std::move(*bundles);
  if (auto r = lib::ocirt::StartReaper(); !r) {
    return Fail(Error("could not start child reaper: " + r.error().Text(), r.error()));
  }

  auto leases = Leases::New(
      {.standalone = s->standalone_,
       .sysfs_root = std::move(environment.sysfs_root),
       .device_loaders = std::move(environment.device_loaders),
       .static_devices_config_path = s->static_devices_config_path_,
       .gossip_cluster = s->gossip_cluster_,
       .clock = std::move(environment.clock),
       .stop_containers = [service = s.get()](const std::vector<lease::Lease>& leases, bool single,
                                              std::function<void(const lease::Lease&)> then) {
         service->stopContainers(leases, single, true, std::move(then));
       }});
  if (!leases) return Fail(std::move(leases.error()));
  s->leases_ = std::move(*leases);
  return s;
}

Service::~Service() {
  // The expiry task calls back into this service: end it before anything else goes.
  if (leases_ != nullptr) leases_->EndExpiry();
  waitStopTasks();
}

Result<std::unique_ptr<Networks>> Service::newNetworks() const {
  // Host ports of the agent's own listeners are never handed to a container.
  std::vector<network::AgentPort> agent_ports;
  auto add_port = [&](const std::string& protocol, const std::string& text) {
    auto port = lib::gocompat::ParseUint(text, 10, 16);
    if (port && *port > 0) agent_ports.push_back({protocol, static_cast<int>(*port)});
  };
  add_port("tcp", config::GetGrpcPort());
  add_port("tcp", config::GetString("http.port"));
  add_port("tcp", config::GetGossipPort());
  add_port("udp", config::GetGossipPort());
  // Everything below the compute directory (bundles, writable layers, volumes, container
  // roots) is the containers' to write: never a plug-in directory.
  auto manager = network::NewManager({network::WithResultDirectory(directory_ + "/network"),
                                      network::WithAgentPorts(std::move(agent_ports)),
                                      network::WithProtectedDirectories({directory_})});
  if (!manager) return Fail(std::move(manager.error()));
  return NewCniNetworks(std::move(*manager));
}

void Service::cleanLeftovers() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const std::string root = directory_ + "/container";
  std::vector<std::string> ids;
  for (const auto& e : fs::directory_iterator(root, ec)) {
    // crun's own files start with a dot.
    std::string name = e.path().filename().string();
    if (e.is_directory(ec) && !name.starts_with(".")) ids.push_back(std::move(name));
  }
  for (const std::string& id : ids) {
    // crun keeps a container running when the agent dies; its processes go with it.
    (void)factory_->Runtime().Kill(id, SIGKILL, true);
    if (auto r = factory_->Runtime().Delete(id, true); !r) {
      logger::Warn("could not delete container of an earlier run", logger::String("id", id),
                   logger::Err(r.error()));
    }
    fs::remove_all(fs::path(root) / id, ec);
    // A group lease's own cgroup has no process and is not crun's: it goes when empty.
    for (const auto& h : fs::directory_iterator("/sys/fs/cgroup", ec)) {
      ::rmdir((h.path() / "orbweave" / id).c_str());
    }
    ::rmdir(("/sys/fs/cgroup/orbweave/" + id).c_str());
    logger::Debug("container of an earlier run removed", logger::String("id", id));
  }
  // No container of an earlier run is left, so none of its records may answer: each goes as
  // a deleted container's does (its log file stays), also one whose creation was cut short
  // before crun made the container's directory.
  for (const std::string& id : ids) factory_->DestroyRecord(id);
  for (const container::StatePtr& record : state_manager_->List()) {
    factory_->DestroyRecord(record->id());
  }
}

Result<void> Service::Register(api::ServiceRegistrar& grpc, service::HttpRouter&) {
  gate_ = std::make_unique<ContainerGate>(this, container_refusal_);
  api::RegisterVuzuvivozServiceServer(grpc, gate_.get());
  return {};
}

Result<void> Service::Start() {
  if (standalone_) return runBootstrapProcess();
  return leases_->Start();
}

Result<void> Service::Stop() {
  stopExternalServices();
  if (standalone_) {
    std::vector<lease::Lease> all;
    for (const auto& c : factory_->Containers()) {
      lease::Lease l;
      l.ID = c->ID();
      all.push_back(std::move(l));
    }
    stopContainers(all, true, true);
  } else {
    // Ends expiry and hands the leases over, whose containers are then stopped.
    leases_->Stop();
  }
  waitStopTasks();
  // No call comes any more (the gRPC server has stopped): the runtime lets go of its helper
  // process and mounts now, not only when the service object goes.
  process_manager_.reset();
  factory_.reset();
  if (!standalone_) leases_->StopNotifier();
  if (gossip_cluster_ != nullptr) return gossip_cluster_->Leave();
  return {};
}

}  // namespace ow::vuzuvivoz
