#include "internal/app/app.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/app/gossip.h"
#include "internal/app/health/health.h"
#include "internal/app/image/registries_conf.h"
#include "internal/app/image/service.h"
#include "internal/app/metric/metric.h"
#include "internal/app/vuzuvivoz/service.h"
#include "internal/app/vuzuvivoz/service_internal.h"
#include "internal/pkg/audit/audit.h"
#include "internal/pkg/discovery/discovery.h"
#include "internal/pkg/grpc/server.h"
#include "internal/pkg/logger/logger.h"
#include "internal/pkg/netutil/listen.h"
#include "internal/pkg/observability/grpc_metrics.h"
#include "internal/pkg/service/http_server.h"
#include "internal/pkg/sshserver/commands.h"
#include "internal/pkg/sshserver/sshserver.h"
#include "internal/pkg/tracer/tracer.h"
#include "lib/base/process.h"
#include "lib/base/rollback.h"
#include "lib/base/unique_fd.h"
#include "lib/cmux/cmux.h"
#include "lib/gocompat/gocompat.h"
#include "pkg/config/config.h"
#include "pkg/config/directories.h"

extern char** environ;

namespace ow::app {
namespace {

using logger::String;

using lib::gocompat::ErrnoText;

// How long the standalone HTTP port waits for a new connection's first bytes before it
// gives the connection to the HTTP server; SSH and HTTP clients speak first.
constexpr std::chrono::seconds kMuxReadTimeout{10};

// What the main thread waits for: a signal or the first serving failure, both through one
// pipe. The signal routing stays in place until the process ends; signals that arrive while
// no wake-up is open are dropped.
class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup() { Close(); }

  Result<void> Open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail("pipe2: " + ErrnoText(errno));
    read_.Reset(fds[0]);
    write_.Reset(fds[1]);
    signal_fd_.store(write_.Get());
    return {};
  }
  void Close() {
    int fd = write_.Get();
    if (fd >= 0) signal_fd_.compare_exchange_strong(fd, -1);
    read_.Reset();
    write_.Reset();
  }

  // Only the first error is kept; later ones are dropped.
  void ReportError(Error e) {
    {
      std::lock_guard lock(mu_);
      if (error_) return;
      error_ = std::move(e);
    }
    const char zero = 0;
    [[maybe_unused]] auto n = write(write_.Get(), &zero, 1);
  }
  static Result<void> RouteSignals() {
    struct sigaction sa {};
    sa.sa_handler = &Wakeup::OnSignal;
    sigemptyset(&sa.sa_mask);
    for (int signo : {SIGINT, SIGTERM}) {
      if (sigaction(signo, &sa, nullptr) != 0) return Fail("sigaction: " + ErrnoText(errno));
    }
    return {};
  }
  // A signal number, or 0 with the error.
  std::pair<int, std::optional<Error>> Wait() {
    for (;;) {
      pollfd p{read_.Get(), POLLIN, 0};
      if (poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return {0, Error("poll: " + ErrnoText(errno))};
      }
      char c = 0;
      if (read(read_.Get(), &c, 1) != 1) continue;
      if (c != 0) return {c, std::nullopt};
      std::lock_guard lock(mu_);
      return {0, error_};
    }
  }

 private:
  static void OnSignal(int signo) {
    if (const int fd = signal_fd_.load(); fd >= 0) {
      const char c = static_cast<char>(signo);
      // The queue holds one signal; a full pipe drops the rest.
      [[maybe_unused]] auto n = write(fd, &c, 1);
    }
  }

  UniqueFd read_, write_;
  std::mutex mu_;
  std::optional<Error> error_;
  static inline std::atomic<int> signal_fd_{-1};
};

std::string SignalText(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(signo);
  }
}

// The agent's own command line, from the kernel.
std::vector<std::string> OwnArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// Re-executes the agent in a new mount namespace, or, when this is that
// agent, makes "/" a recursive slave mount.
Result<void> EnterMountNamespace() {
  logger::Debug("Starting in own mount namespace");
  if (const char* init = std::getenv("MOUNT_NS_INIT"); init != nullptr && *init != '\0') {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
      return Fail("while applying slave mount propagation: " + ErrnoText(errno));
    }
    unsetenv("MOUNT_NS_INIT");
    return {};
  }
  auto unshare = LookPath("unshare");
  if (!unshare) return Fail(Wrap("unable to mount ns ", unshare.error()));
  Command help_command{.path = *unshare, .argv = {"unshare", "--help"}};
  help_command.out = Stdio::Pipe();
  help_command.err = Stdio::Stdout();
  auto help = Execute(*Context::Background(), help_command);
  if (!help) return Fail(Wrap("while executing unshare", help.error()));
  if (!help->status.Success()) return Fail("while executing unshare: " + help->status.Text());
  std::vector<std::string> args{"unshare", "-m"};
  if (help->out.find("--propagation") != std::string::npos) {
    args.push_back("--propagation");
    args.push_back("unchanged");
  }
  for (auto& a : OwnArguments()) args.push_back(std::move(a));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  std::string marker = "MOUNT_NS_INIT=1";
  env.push_back(marker.data());
  env.push_back(nullptr);
  logger::Sync();
  execve(unshare->c_str(), argv.data(), env.data());
  std::cerr << "unable to execute " << *unshare << ": " << ErrnoText(errno) << "\n";
  _exit(2);
}

void Join(std::jthread& task) {
  if (task.joinable()) task.join();
}

// One run of the agent: the start-up as a list of named steps, each registering the undo of
// what it made on one guard, and the stop, which runs the guard in reverse.
class Agent {
 public:
  Agent(std::string name, service::ServiceFactory factory, RunOptions options)
      : name_(std::move(name)), factory_(std::move(factory)), run_options_(std::move(options)) {}
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  struct Step {
    std::string_view name;
    Result<void> (Agent::*run)();
    bool standalone_only = false;
  };
  static const std::vector<Step>& Steps();

  // Runs every step; on a failure undoes what the earlier ones made.
  Result<void> Start();
  // Waits for a signal or the first serving failure, then stops.
  Result<void> Serve();
  // Whether a call still runs after the stop: its thread holds the server, which then
  // must not be taken down.
  bool CallsLeft() const { return calls_left_; }

 private:
  Result<void> MakeStateRoot();
  Result<void> ReadConfiguration();
  Result<void> StartLogger();
  Result<void> InstallAuditRecorder();
  Result<void> StartTracer();
  Result<void> ReadFlags();
  Result<void> EnterOwnMountNamespace();
  Result<void> SetRootHome();
  Result<void> MakeConfigurationDirectory();
  Result<void> SetNodeMode();
  Result<void> InstallServiceDiscovery();
  Result<void> CollectNodeServiceOptions();
  Result<void> BuildHandlers();
  Result<void> MakeGrpcServer();
  Result<void> RegisterHandlers();
  Result<void> InitializeServerMetrics();
  Result<void> StartHandlers();
  Result<void> OpenWakeup();
  Result<void> ServeGrpc();
  Result<void> NotifyHandlersReady();
  Result<void> OpenHttpListener();
  Result<void> ServeHttp();
  Result<void> ServeSsh();
  Result<void> RouteSignals();

  void CloseDiscovery();
  static void StopHandlers();

  const std::string name_;
  const service::ServiceFactory factory_;
  const RunOptions run_options_;
  bool standalone_ = false;
  bool mountns_ = false;
  tracer::Closer tracer_;
  std::shared_ptr<cluster::Cluster> gossip_cluster_;
  std::vector<std::shared_ptr<service::FactoryOption>> options_;
  bool discovery_closed_ = false;
  service::HttpRouter router_;
  std::optional<grpcchain::Server> grpc_server_;
  Wakeup wakeup_;
  UniqueFd http_listener_;
  std::optional<service::HttpServer> http_server_;
  std::unique_ptr<lib::cmux::CMux> mux_;            // standalone only
  std::shared_ptr<lib::cmux::Listener> ssh_route_;  // standalone only
  std::unique_ptr<sshserver::Server> ssh_server_;   // standalone only
  std::jthread grpc_task_, http_task_, http_feed_task_, ssh_task_, mux_task_;
  bool calls_left_ = false;  // a call outlived the gRPC server's stop
  // Last: it runs what is still registered before anything above goes.
  Rollback undo_;
};

const std::vector<Agent::Step>& Agent::Steps() {
  static const std::vector<Step> steps{
      {"state root", &Agent::MakeStateRoot},
      {"configuration", &Agent::ReadConfiguration},
      {"logger", &Agent::StartLogger},
      {"audit recorder", &Agent::InstallAuditRecorder},
      {"tracer", &Agent::StartTracer},
      {"flags", &Agent::ReadFlags},
      {"mount namespace", &Agent::EnterOwnMountNamespace},
      {"root home", &Agent::SetRootHome},
      {"configuration directory", &Agent::MakeConfigurationDirectory},
      {"node mode", &Agent::SetNodeMode},
      {"service discovery", &Agent::InstallServiceDiscovery},
      {"node-service options", &Agent::CollectNodeServiceOptions},
      {"service handlers", &Agent::BuildHandlers},
      {"grpc server", &Agent::MakeGrpcServer},
      {"handler registration", &Agent::RegisterHandlers},
      {"server metrics", &Agent::InitializeServerMetrics},
      {"handler start", &Agent::StartHandlers},
      {"wake-up", &Agent::OpenWakeup},
      {"grpc listener", &Agent::ServeGrpc},
      {"handler ready", &Agent::NotifyHandlersReady},
      {"http listener", &Agent::OpenHttpListener},
      {"http serving", &Agent::ServeHttp},
      {"ssh server", &Agent::ServeSsh, true},
      {"signals", &Agent::RouteSignals},
  };
  return steps;
}

Result<void> Agent::Start() {
  const std::string& fail = run_options_.fail_step;
  for (const Step& step : Steps()) {
    // The flags are read before any step that depends on them.
    if (step.standalone_only && !standalone_) continue;
    Result<void> r = !fail.empty() && step.name == fail
                         ? Fail(std::string(step.name) + ": injected failure")
                         : (this->*step.run)();
    if (!r) {
      undo_.Run();
      return r;
    }
  }
  return {};
}

Result<void> Agent::Serve() {
  auto [signo, error] = wakeup_.Wait();
  if (error) {
    undo_.Run();
    return Fail(Wrap("server failure", *error));
  }
  logger::Info("Stopping server", String("signal", SignalText(signo)));
  if (auto r = http_server_->Shutdown(); !r) {
    logger::Warn("http server shutdown error", logger::Err(r.error()));
  }
  grpc_server_->GracefulStop();
  undo_.Run();
  return {};
}

Result<void> Agent::MakeStateRoot() {
  if (auto r = config::orbweaveDirectory.Create(); !r) {
    return Fail(Wrap("unable to make orbweave directory ", r.error()));
  }
  return {};
}

// With the defaults the services register.
Result<void> Agent::ReadConfiguration() {
  metric::RegisterConfigDefaults();
  if (auto r = config::Initialize(name_, config::GetConfigurationDirectories(name_)); !r) {
    return Fail(Wrap("unable to initialize configurations ", r.error()));
  }
  return {};
}

Result<void> Agent::StartLogger() {
  if (auto r = logger::Initialize(config::IsProduction()); !r) {
    return Fail(Wrap("unable to initialize logger ", r.error()));
  }
  undo_.Add("flush the log", [] { logger::Sync(); });
  config::SetWarningLogger([](std::string_view msg) { logger::GetLogger().Warn(msg); });
  return {};
}

Result<void> Agent::InstallAuditRecorder() {
  auto recorder = audit::NewConsoleRecorder([]() -> Result<audit::HostInfo> {
    auto info = config::GetHostInfo();
    if (!info) return std::unexpected(info.error());
    return audit::HostInfo{info->hostname, info->address};
  });
  if (!recorder) {
    // The fatal entry the operator knows; start-up then undoes what it made and ends.
    const logger::Field fields[] = {logger::Err(recorder.error())};
    logger::GetLogger().Log(logger::Level::kFatal, "Unable to initialize audit subsystem", fields);
    return Fail(Wrap("Unable to initialize audit subsystem", recorder.error()));
  }
  if (audit::DefaultRecorder() == nullptr) audit::Initialize(std::move(*recorder));
  return {};
}

// Closed (flushing queued spans) on every way out from here.
Result<void> Agent::StartTracer() {
  auto closer = tracer::Initialize(name_);
  if (!closer) return Fail(Wrap("failed to Initialize Tracing", closer.error()));
  tracer_ = std::move(*closer);
  undo_.Add("close the tracer", [this] { tracer_.Close(); });
  return {};
}

Result<void> Agent::ReadFlags() {
  standalone_ = config::GetStandalone();
  mountns_ = config::GetMountNamespace();
  return {};
}

Result<void> Agent::EnterOwnMountNamespace() {
  if (!mountns_) return {};
  return EnterMountNamespace();
}

Result<void> Agent::SetRootHome() {
  if (getuid() == 0) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || std::string_view(home) != "/root") setenv("HOME", "/root", 1);
  }
  return {};
}

Result<void> Agent::MakeConfigurationDirectory() {
  if (auto r = config::orbweaveHomeConfigDirectory.Create(); !r) {
    return Fail(Error("unable to create configuration directory: " +
                          config::orbweaveHomeConfigDirectory.Path() + ": " + r.error().Text(),
                      r.error()));
  }
  return {};
}

// Standalone, or a member of the gossip cluster, or neither (TLS as configured).
Result<void> Agent::SetNodeMode() {
  if (standalone_) {
    logger::Debug("Standalone mode enabled");
    if (auto r = config::SetStandaloneConfig(config::orbweaveHomeConfigDirectory.Path()); !r) {
      return Fail(Wrap("unable to set standalone configuration", r.error()));
    }
  } else if (config::IsGossipEnabled()) {
    logger::Debug("Gossip enabled");
    auto joined = JoinGossipCluster();
    if (!joined) return std::unexpected(joined.error());
    gossip_cluster_ = std::move(*joined);
    // The membership ends with its last holder; the compute service leaves it at its stop.
    undo_.Add("release the gossip membership", [this] {
      options_.clear();
      gossip_cluster_.reset();
    });
  }
  return {};
}

Result<void> Agent::InstallServiceDiscovery() {
  if (auto r = discovery::Register(discovery::kLocal); !r) {
    if (r.error().Is(discovery::kErrNoTLSConfiguration)) {
      logger::GetLogger().Log(logger::Level::kFatal, "no TLS configuration found", {});
    }
    return Fail(Wrap("unable to create local service discovery", r.error()));
  }
  health::SetDiscoveryInfo([]() -> std::optional<health::DiscoveryConfiguration> {
    const auto d = discovery::Installed();
    if (d == nullptr) return std::nullopt;
    auto [service_name, tags] = d->Configuration();
    return health::DiscoveryConfiguration{service_name, tags};
  });
  undo_.Add("close and remove the service discovery", [this] {
    CloseDiscovery();
    discovery::Unregister();
  });
  return {};
}

void Agent::CloseDiscovery() {
  if (std::exchange(discovery_closed_, true)) return;
  if (const auto d = discovery::Installed()) {
    if (auto r = d->Close(); !r) {
      logger::Warn("service discovery deregister failed", logger::Err(r.error()));
    }
  }
}

Result<void> Agent::CollectNodeServiceOptions() {
  if (gossip_cluster_) options_.push_back(vuzuvivoz::WithGossipCluster(gossip_cluster_));
  options_.push_back(vuzuvivoz::WithStaticDevicesConfig(config::GetStaticDevicesConfig()));
  return {};
}

// Handlers built before a factory failure are not stopped; once all are built, every
// registered handler is stopped on every way out.
Result<void> Agent::BuildHandlers() {
  for (const auto& service_name : config::GetEnabledServices()) {
    auto handler = factory_(service_name, options_);
    if (!handler) {
      return Fail(
          Error("unable to create service handler: " + service_name + ": " + handler.error().Text(),
                handler.error()));
    }
    logger::Debug("service enabled", String("service", service_name));
    service::Register(*handler);
  }
  undo_.Add("stop the service handlers", &Agent::StopHandlers);
  // The discovery closes before the handlers stop; its first entry then finds it closed.
  undo_.Add("close the service discovery", [this] { CloseDiscovery(); });
  return {};
}

void Agent::StopHandlers() {
  for (const auto& h : service::All()) {
    const std::string id = h->ID();
    if (auto r = h->Stop(); !r) {
      logger::Warn("error stopping service handler", String("service", id), logger::Err(r.error()));
    }
    logger::Info("service stopped", String("service", id));
  }
}

// The gRPC server with the discovery's steps and credentials; the HTTP router is empty.
Result<void> Agent::MakeGrpcServer() {
  auto server_options = discovery::GetGrpcServerOptions();
  if (!server_options) {
    return Fail(Wrap("unable to setup grpc server options", server_options.error()));
  }
  grpc_server_.emplace(std::move(*server_options));
  return {};
}

Result<void> Agent::RegisterHandlers() {
  for (const auto& h : service::All()) {
    if (auto r = h->Register(*grpc_server_, router_); !r) {
      return Fail(Error("unable to register service handler: " + h->ID() + ": " + r.error().Text(),
                        r.error()));
    }
    logger::Debug("service registered", String("service", h->ID()));
  }
  return {};
}

// Server metrics for every registered method. The histogram goes on first so that its series
// are made with the others.
Result<void> Agent::InitializeServerMetrics() {
  observability::EnableHandlingTimeHistogram();
  observability::InitializeMetrics(grpc_server_->Methods());
  return {};
}

Result<void> Agent::StartHandlers() {
  for (const auto& h : service::All()) {
    if (auto r = h->Start(); !r) {
      return Fail(
          Error("unable to start service: " + h->ID() + ": " + r.error().Text(), r.error()));
    }
    logger::Debug("service started", String("service", h->ID()));
  }
  return {};
}

// The queues of signals and serving failures, before any serving task can report.
Result<void> Agent::OpenWakeup() {
  if (auto r = wakeup_.Open(); !r) {
    return Fail(Wrap("unable to set up the signal and error queues", r.error()));
  }
  undo_.Add("close the signal and error queues", [this] { wakeup_.Close(); });
  return {};
}

Result<void> Agent::ServeGrpc() {
  const std::string address = config::GetGrpcAddress();
  if (auto r = grpc_server_->ListenAndServe(address); !r) {
    return Fail(Error("unable to setup listener: " + address + ": " + r.error().Text(), r.error()));
  }
  grpc_task_ = std::jthread([this] { grpc_server_->Wait(); });
  undo_.Add("stop the gRPC server", [this] {
    if (grpc_server_->GracefulStop()) {
      Join(grpc_task_);
      return;
    }
    // The clean-up goes on; the process then ends without waiting for those calls.
    calls_left_ = true;
    logger::Warn("calls still running after the stop's time limit are left behind");
  });
  return {};
}

Result<void> Agent::NotifyHandlersReady() {
  for (const auto& h : service::All()) {
    if (auto r = h->Ready(); !r) {
      return Fail(Wrap("unable to notify service handler as ready", r.error()));
    }
  }
  return {};
}

Result<void> Agent::OpenHttpListener() {
  const std::string address = config::GetHTTPAddress();
  auto listener = netutil::Listen(address);
  if (!listener) {
    return Fail(Error("unable to setup listener: " + address + ": " + listener.error().Text(),
                      listener.error()));
  }
  http_listener_ = std::move(*listener);
  undo_.Add("close the HTTP listener", [this] { http_listener_.Reset(); });
  return {};
}

// In standalone mode behind the connection multiplexer, whose SSH route is tried first and
// whose catch-all route feeds the HTTP server.
Result<void> Agent::ServeHttp() {
  http_server_.emplace(router_);
  auto report = [this](Result<void> r) {
    if (!r && r.error().Text() != service::kErrServerClosed) {
      wakeup_.ReportError(Wrap("http server error", r.error()));
    }
  };
  if (standalone_) {
    auto m =
        lib::cmux::CMux::New(http_listener_.Get(), {lib::cmux::WithReadTimeout(kMuxReadTimeout)});
    if (!m) return Fail(Wrap("connection multiplexer error", m.error()));
    mux_ = std::move(*m);
    ssh_route_ = mux_->Match({sshserver::MatchProtocol()});
    auto http_route = mux_->Match({lib::cmux::Any()});
    http_task_ = std::jthread([this, report] { report(http_server_->ServeConnections()); });
    http_feed_task_ = std::jthread([this, http_route] {
      for (auto conn = http_route->Accept(); conn; conn = http_route->Accept()) {
        const sockaddr* peer = conn->Peer();
        const socklen_t peer_len = conn->PeerLen();
        (void)http_server_->AddConnection(conn->Release(), peer, peer_len);
      }
    });
  } else {
    http_task_ =
        std::jthread([this, report] { report(http_server_->Serve(http_listener_.Get())); });
  }
  undo_.Add("stop the HTTP server", [this] {
    if (mux_) mux_->Close();
    http_server_->Close();
    Join(http_feed_task_);
    Join(http_task_);
  });
  return {};
}

// The SSH administration channel on the SSH route; then the multiplexer serves.
Result<void> Agent::ServeSsh() {
  ssh_server_ =
      sshserver::New(mountns_, {sshserver::WithHandshakeTimeout(config::GetSSHHandshakeTimeout()),
                                sshserver::WithLoginGraceTime(config::GetSSHLoginGraceTime())});
  ssh_task_ = std::jthread([this] {
    auto r = ssh_server_->Serve(ssh_route_);
    if (!r && !r.error().Is(sshserver::kErrServerClosed)) {
      wakeup_.ReportError(Wrap("ssh server error", r.error()));
    }
  });
  mux_task_ = std::jthread([this] {
    auto r = mux_->Serve();
    if (!r && !r.error().Is(lib::cmux::kErrServerClosed)) {
      wakeup_.ReportError(Wrap("connection multiplexer error", r.error()));
    }
  });
  undo_.Add("close the SSH server", [this] {
    if (auto r = ssh_server_->Close(); !r) {
      logger::Warn("ssh server shutdown error", logger::Err(r.error()));
    }
    mux_->Close();
    Join(ssh_task_);
    Join(mux_task_);
  });
  return {};
}

// From here SIGINT and SIGTERM reach the signal queue; before, they end the process.
Result<void> Agent::RouteSignals() {
  if (auto r = Wakeup::RouteSignals(); !r) return Fail(Wrap("unable to route signals", r.error()));
  return {};
}

}  // namespace

namespace {

// The configuration's options of "compute" and those the agent passes it.
std::vector<vuzuvivoz::OptionPtr> ComputeOptions(
    const std::vector<std::shared_ptr<service::FactoryOption>>& options) {
  std::vector<vuzuvivoz::OptionPtr> compute{
      vuzuvivoz::WithDirectory(config::GetString("services.compute.directory")),
      vuzuvivoz::WithStandaloneMode(config::GetStandalone())};
  // The options of other services are not for this one.
  for (const auto& option : options) {
    if (auto own = std::dynamic_pointer_cast<vuzuvivoz::Option>(option)) {
      compute.push_back(std::move(own));
    }
  }
  return compute;
}

}  // namespace

Result<std::shared_ptr<service::Handler>> ServiceFactoryVuzuvivoz(
    const std::string& name, const std::vector<std::shared_ptr<service::FactoryOption>>& options) {
  if (name == "health") {
    auto h = health::NewService({});
    if (!h) return std::unexpected(h.error());
    return std::shared_ptr<service::Handler>(std::move(*h));
  }
  if (name == "metric") {
    auto m = metric::NewService({metric::WithPath(config::GetString("services.metric.path"))});
    if (!m) return std::unexpected(m.error());
    return std::shared_ptr<service::Handler>(std::move(*m));
  }
  if (name == "compute") {
    auto s = vuzuvivoz::NewService(ComputeOptions(options));
    if (!s) return std::unexpected(s.error());
    return std::shared_ptr<service::Handler>(std::move(*s));
  }
  if (name == "image") {
    auto s = image::NewService(
        {image::WithDirectory(config::GetString("services.image.directory")),
         image::WithRegistries(config::GetStringSlice("services.image.registries")),
         image::WithStandaloneMode(config::GetStandalone()),
         image::WithStallTime(config::GetInt("services.image.stall-time")),
         image::WithFreeSpaceReserve(
             config::Global().IsSet("services.image.free-space-reserve")
                 ? std::optional(config::GetInt("services.image.free-space-reserve"))
                 : std::nullopt)});
    if (!s) return std::unexpected(s.error());
    // The administration channel's "invalidate-image-registry" drops the cached
    // registries configuration of the pulls.
    sshserver::SetRegistriesCacheInvalidator(image::DropRegistriesConfCache);
    return std::shared_ptr<service::Handler>(std::move(*s));
  }
  return Fail("unknown service name: " + name);
}

service::ServiceFactory ServiceFactoryOver(vuzuvivoz::Environment environment) {
  return [environment = std::move(environment)](
             const std::string& name,
             const std::vector<std::shared_ptr<service::FactoryOption>>& options)
             -> Result<std::shared_ptr<service::Handler>> {
    if (name != "compute") return ServiceFactoryVuzuvivoz(name, options);
    auto s = vuzuvivoz::ServiceBuilder::Build(ComputeOptions(options), environment);
    if (!s) return std::unexpected(s.error());
    return std::shared_ptr<service::Handler>(std::move(*s));
  };
}

std::vector<std::string> StartupSteps() {
  std::vector<std::string> names;
  for (const auto& step : Agent::Steps()) names.emplace_back(step.name);
  return names;
}

Result<void> RunVuzuvivoz(const std::string& name, const service::ServiceFactory& factory,
                          RunOptions options) {
  auto agent = std::make_unique<Agent>(name, factory, std::move(options));
  if (auto r = agent->Start(); !r) return r;
  auto served = agent->Serve();
  if (agent->CallsLeft()) {
    // Everything was cleaned; what still waits for a call would wait for ever.
    if (!served) std::cerr << served.error().Text() << "\n";
    logger::Sync();
    std::_Exit(served ? 0 : 1);
  }
  return served;
}

}  // namespace ow::app
