/*
 * Builds the compute service from a list of options and drives its start, stop and end. The
 * options write into one Settings value; the builder then makes the directories, stores,
 * containers, leases, streams and bootstrap part in that order and hands them to the Service.
 * Containers and leases need each other, so the leases get a callback that stops containers and
 * the containers get the leases once both exist. Start and Stop branch on standalone mode.
 */
#include "internal/app/vuzuvivoz/service.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "internal/app/vuzuvivoz/bootstrap.h"
#include "internal/app/vuzuvivoz/containers.h"
#include "internal/app/vuzuvivoz/leases.h"
#include "internal/app/vuzuvivoz/service_internal.h"
#include "internal/app/vuzuvivoz/streams.h"
#include "internal/pkg/container/notify.h"
#include "internal/pkg/logger/logger.h"
#include "internal/pkg/persistence/persistence.h"
#include "lib/gocompat/gocompat.h"
#include "pkg/config/config.h"
#include "pkg/config/directories.h"

namespace ow::vuzuvivoz {

// The closure is not mutable, so applying the option copies the path and leaves the option usable
// for another Settings.
OptionPtr WithDirectory(std::string path) {
  return std::make_shared<Option>([path = std::move(path)](Settings& s) -> Result<> {
    s.directory = path;
    return {};
  });
}

// Plain assignment: of several such options the last one counts, so true followed by false leaves
// false.
OptionPtr WithStandaloneMode(bool standalone) {
  return std::make_shared<Option>([standalone](Settings& s) -> Result<> {
    s.standalone = standalone;
    return {};
  });
}

// The option and every Settings it is applied to share ownership of the cluster.
OptionPtr WithGossipCluster(std::shared_ptr<cluster::Cluster> gossip_cluster) {
  return std::make_shared<Option>(
      [gossip_cluster = std::move(gossip_cluster)](Settings& s) -> Result<> {
        s.gossip_cluster = gossip_cluster;
        return {};
      });
}

OptionPtr WithStaticDevicesConfig(std::string path) {
  return std::make_shared<Option>([path = std::move(path)](Settings& s) -> Result<> {
    s.static_devices_config_path = path;
    return {};
  });
}

// Leaves the environment at its defaults except for the TLS requirement, which callers of
// ServiceBuilder::Build have to switch on themselves.
Result<std::unique_ptr<Service>> NewService(const std::vector<OptionPtr>& options) {
  Environment environment;
  environment.containers_need_tls = true;
  return ServiceBuilder::Build(options, std::move(environment));
}

namespace {

// An existing directory is no error. The chmod gives the last path element exactly `mode`,
// whatever the umask or its earlier permissions; parents made on the way keep the default ones.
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
  // Options run before anything touches the disk, so a failing one leaves no directories behind.
  // Null entries are skipped.
  Settings settings;
  for (const OptionPtr& option : options) {
    if (option == nullptr) continue;
    if (auto applied = (*option)(settings); !applied) return Fail(std::move(applied.error()));
  }
  // Decided after the options, so an explicitly empty directory gets the default too.
  if (settings.directory.empty()) settings.directory = config::orbweaveDirectory.Path("compute");
  const std::string& directory = settings.directory;
  // Every caller is admitted, and a container can bind any host path: only callers with a
  // certificate of the node's authority may make them. Standalone mode always has one.
  std::string container_refusal;
  // A missing configuration does not end construction: the text goes into the service, which
  // refuses container calls with it and still serves the rest.
  if (environment.containers_need_tls && !settings.standalone &&
      !config::GetTLSConfiguration().present) {
    container_refusal =
        "container calls are served only over mutual TLS: no TLS configuration "
        "(authentication.tls) is set";
    logger::Warn("container calls are refused: no TLS configuration (authentication.tls) is set");
  }
  for (const char* name : {"container", "log", "bootstrap"}) {
    if (auto r = MakeDirectory(directory + "/" + name, 0700); !r) return Fail(r.error());
  }
  // Propagation is changed only when the bootstrap image cannot be found by stat, whatever the
  // reason for that failure.
  if (config::GetMountNamespace()) {
    struct stat st {};
    // The order of the two mount calls matters. MS_SLAVE first cuts propagation back to the
    // namespace this one came from; MS_SHARED then opens a new peer group for namespaces made from
    // here. Shared alone would keep the old peers.
    if (::stat((directory + "/bootstrap/bootstrap.sif").c_str(), &st) != 0) {
      // Bundle mounts made later must reach the namespaces the containers get.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr) != 0) {
        // The || skips the second mount when the first fails, so errno belongs to the call that
        // failed.
        return Fail(lib::gocompat::ErrnoText(errno));
      }
    }
  }
  auto state_store = persistence::NewStore(directory, "state");
  if (!state_store) {
    return Fail(Wrap("failed to create state persistence store ", std::move(state_store.error())));
  }
  auto state_manager = std::make_unique<container::StateManager>(std::move(*state_store),
                                                                 container::NewStateNotifier());

  // Leases live in memory only; the "lease" store is opened (its directory made) and never used.
  if (auto lease_store = persistence::NewStore(directory, "lease"); !lease_store) {
    return Fail(Wrap("failed to create lease persistence store ", std::move(lease_store.error())));
  }
  // The containers come first because the leases' callback needs their address. The environment's
  // fields are moved out one by one; those the leases take below are still untouched here.
  auto containers = Containers::New({.directory = directory,
                                     .standalone = settings.standalone,
                                     .state_manager = std::move(state_manager),
                                     .kata_search_path = std::move(environment.kata_search_path),
                                     .crun = {},
                                     .networks = std::move(environment.networks),
                                     .parts = {},
                                     .creation_steps = std::move(environment.creation_steps),
                                     .bundle_steps = std::move(environment.bundle_steps),
                                     .start_waiter = std::move(environment.start_waiter)});
  if (!containers) return Fail(std::move(containers.error()));
  // Moving the unique_ptr into the service later does not move the object, so this pointer holds
  // until the service destroys its containers.
  Containers* stopper = containers->get();

  // The settings are copied here, not moved: Start and Stop still read them from the service.
  auto leases = Leases::New({.standalone = settings.standalone,
                             .sysfs_root = std::move(environment.sysfs_root),
                             .device_loaders = std::move(environment.device_loaders),
                             .static_devices_config_path = settings.static_devices_config_path,
                             .gossip_cluster = settings.gossip_cluster,
                             .clock = std::move(environment.clock),
                             .stop_containers = [stopper](const std::vector<lease::Lease>& leases,
                                                          bool single, ContainerEnd then) {
                               stopper->StopContainers(leases, single, std::move(then));
                             }});
  if (!leases) return Fail(std::move(leases.error()));
  // No call comes before the service is built.
  (*containers)->UseLeases(**leases);
  // A connection may hold as many stream calls as it is told it may open.
  auto per_connection = config::GetGrpcMaxConcurrentStreams();
  if (!per_connection) return Fail(std::move(per_connection.error()));
  auto held_output = config::GetGrpcMaxHeldOutput();
  if (!held_output) return Fail(std::move(held_output.error()));
  auto streams = std::make_unique<Streams>(
      **containers, directory, static_cast<size_t>(config::GetGrpcMaxOpenStreams()),
      static_cast<size_t>(*per_connection), static_cast<size_t>(*held_output));
  // `directory` refers into `settings`, so each part that takes it must be built before the
  // settings are moved into the service.
  auto bootstrap = std::make_unique<Bootstrap>(directory, settings.standalone, **containers);
  return std::make_unique<Service>(std::move(settings), std::move(container_refusal),
                                   std::move(*leases), std::move(*containers), std::move(streams),
                                   std::move(bootstrap));
}

// The refusing stream calls read container_refusal_ through `this` when a call comes, so the
// service must stay at its address.
Service::Service(Settings settings, std::string container_refusal, std::unique_ptr<Leases> leases,
                 std::unique_ptr<Containers> containers, std::unique_ptr<Streams> streams,
                 std::unique_ptr<Bootstrap> bootstrap)
    : settings_(std::move(settings)),
      container_refusal_(std::move(container_refusal)),
      refused_streams_([this](std::string_view) { return Error(container_refusal_); }),
      leases_(std::move(leases)),
      containers_(std::move(containers)),
      streams_(std::move(streams)),
      bootstrap_(std::move(bootstrap)) {}

// Defined here because the header only forward-declares the parts, and destroying their
// unique_ptrs needs the complete types.
Service::~Service() {
  // The expiry task calls back into the leases, which stop containers: end it before anything
  // else goes.
  leases_->EndExpiry();
  // Stop tasks still use the containers and leases, so they must finish before the members are
  // destroyed.
  containers_->WaitStopTasks();
}

// Everything is served over gRPC; the HTTP router gets no routes.
Result<void> Service::Register(api::ServiceRegistrar& grpc, service::HttpRouter&) {
  api::RegisterVuzuvivozServiceServer(grpc, this);
  return {};
}

// The two modes exclude each other: standalone runs the bootstrap container and never starts the
// leases.
Result<void> Service::Start() {
  if (settings_.standalone) return bootstrap_->Run();
  return leases_->Start();
}

Result<void> Service::Stop() {
  containers_->StopExternalServices();
  if (settings_.standalone) {
    containers_->StopAll();
  } else {
    // Ends expiry and hands the leases over, whose containers are then stopped.
    leases_->Stop();
  }
  // Both branches above may leave stop tasks running; the runtime must not be closed under them.
  containers_->WaitStopTasks();
  // A stream call's start may still run after its call ended; it uses the containers' parts.
  if (streams_ != nullptr) streams_->EndStarts();
  // No call comes any more (the gRPC server has stopped): the runtime lets go of its helper
  // process and mounts now, not only when the service object goes.
  containers_->Close();
  // The notifier announces through the gossip member, so it ends before that member leaves.
  if (!settings_.standalone) leases_->StopNotifier();
  // The only error Stop can return; by now all the other shutdown steps have run.
  if (settings_.gossip_cluster != nullptr) return settings_.gossip_cluster->Leave();
  return {};
}

}  // namespace ow::vuzuvivoz
