#include "internal/app/app.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/app/gossip.h"
#include "internal/app/health/health.h"
#include "internal/app/metric/metric.h"
#include "internal/app/placeholders.h"
#include "internal/app/vuzuvivoz/service.h"
#include "internal/pkg/audit/audit.h"
#include "internal/pkg/discovery/discovery.h"
#include "internal/pkg/grpc/server.h"
#include "internal/pkg/logger/logger.h"
#include "internal/pkg/netutil/listen.h"
#include "internal/pkg/observability/grpc_metrics.h"
#include "internal/pkg/service/http_server.h"
#include "internal/pkg/sshserver/sshserver.h"
#include "internal/pkg/tracer/tracer.h"
#include "pkg/config/config.h"
#include "pkg/config/directories.h"
#include "lib/cmux/cmux.h"
#include "lib/gocompat/gocompat.h"

extern char** environ;

namespace ow::app {
namespace {

using logger::String;

using lib::gocompat::ErrnoText;

// How long the standalone HTTP port waits for a new connection's first bytes before it
// gives the connection to the HTTP server; SSH and HTTP clients speak first.
constexpr std::chrono::seconds kMuxReadTimeout{10};

// Steps to undo, run in reverse order of registration.
class Cleanup {
 public:
  ~Cleanup() { Run(); }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void Run() {
    while (!steps_.empty()) {
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// What the main thread waits for: a signal or the first serving failure.
class Wakeup {
 public:
  Wakeup() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
    instance_.store(this);
  }
  ~Wakeup() {
    instance_.store(nullptr);
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }
  // Only the first error is kept; later ones are dropped.
  void ReportError(Error e) {
    {
      std::lock_guard lock(mu_);
      if (error_) return;
      error_ = std::move(e);
    }
    const char zero = 0;
    [[maybe_unused]] auto n = write(fds_[1], &zero, 1);
  }
  void RouteSignals() {
    struct sigaction sa {};
    sa.sa_handler = &Wakeup::OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }
  // A signal number, or 0 with the error.
  std::pair<int, std::optional<Error>> Wait() {
    for (;;) {
      pollfd p{fds_[0], POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno == EINTR) continue;
      char c = 0;
      if (read(fds_[0], &c, 1) != 1) continue;
      if (c != 0) return {c, std::nullopt};
      std::lock_guard lock(mu_);
      return {0, error_};
    }
  }

 private:
  static void OnSignal(int signo) {
    if (Wakeup* w = instance_.load()) {
      const char c = static_cast<char>(signo);
      // The queue holds one signal; a full pipe drops the rest.
      [[maybe_unused]] auto n = write(w->fds_[1], &c, 1);
    }
  }

  int fds_[2];
  std::mutex mu_;
  std::optional<Error> error_;
  static inline std::atomic<Wakeup*> instance_{nullptr};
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

Result<std::string> LookPath(const std::string& file) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + file;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
  }
  return Fail("exec: \"" + file + "\": executable file not found in $PATH");
}

// Runs `path` with `args`, standard output and error together.
Result<std::string> CombinedOutput(const std::string& path, const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return Fail("fork/exec " + path + ": " + ErrnoText(rc));
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Fail(WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                  : "signal: " + std::to_string(WTERMSIG(status)));
  }
  return text;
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
  auto help = CombinedOutput(*unshare, {"unshare", "--help"});
  if (!help) return Fail(Wrap("while executing unshare", help.error()));
  std::vector<std::string> args{"unshare", "-m"};
  if (help->find("--propagation") != std::string::npos) {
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
    std::vector<vuzuvivoz::OptionPtr> compute{
        vuzuvivoz::WithDirectory(config::GetString("services.compute.directory")),
        vuzuvivoz::WithStandaloneMode(config::GetStandalone())};
    // The options of other services are not for this one.
    for (const auto& option : options) {
      if (auto own = std::dynamic_pointer_cast<vuzuvivoz::Option>(option)) {
        compute.push_back(std::move(own));
      }
    }
    auto s = vuzuvivoz::NewService(compute);
    if (!s) return std::unexpected(s.error());
    return std::shared_ptr<service::Handler>(std::move(*s));
  }
  if (name == "image") return std::shared_ptr<service::Handler>(new UnimplementedImage());
  return Fail("unknown service name: " + name);
}

Result<void> RunVuzuvivoz(const std::string& name, const service::ServiceFactory& factory) {
  // Declared first so that they outlive the clean-up, which stops them last.
  std::optional<grpcchain::Server> grpc_server;
  service::HttpRouter router;
  std::optional<service::HttpServer> http_server;
  std::unique_ptr<lib::cmux::CMux> mux;           // standalone only
  std::unique_ptr<sshserver::Server> ssh_server;  // standalone only
  std::jthread grpc_task, http_task, http_feed_task, ssh_task, mux_task;
  Wakeup wakeup;
  Cleanup cleanup;
  cleanup.Add([&] {
    if (http_server) http_server->Close();
    if (grpc_server) grpc_server->GracefulStop();
  });
  // 1. State root.
  if (auto r = config::orbweaveDirectory.Create(); !r) {
    return Fail(Wrap("unable to make orbweave directory ", r.error()));
  }
  // 2. Configuration, with the defaults the services register.
  metric::RegisterConfigDefaults();
  if (auto r = config::Initialize(name, config::GetConfigurationDirectories(name)); !r) {
    return Fail(Wrap("unable to initialize configurations ", r.error()));
  }
  // 3. Logger; flushed on every way out from here.
  if (auto r = logger::Initialize(config::IsProduction()); !r) {
    return Fail(Wrap("unable to initialize logger ", r.error()));
  }
  cleanup.Add([] { logger::Sync(); });
  config::SetWarningLogger([](std::string_view msg) { logger::GetLogger().Warn(msg); });
  // 4. Audit recorder.
  {
    auto recorder = audit::NewConsoleRecorder([]() -> Result<audit::HostInfo> {
      auto info = config::GetHostInfo();
      if (!info) return std::unexpected(info.error());
      return audit::HostInfo{info->hostname, info->address};
    });
    if (!recorder) return Fail(Wrap("Unable to initialize audit subsystem", recorder.error()));
    if (audit::DefaultRecorder() == nullptr) audit::Initialize(std::move(*recorder));
  }
  // 5. Tracer; closed (flushing queued spans) on every way out from here.
  auto closer = tracer::Initialize(name);
  if (!closer) return Fail(Wrap("failed to Initialize Tracing", closer.error()));
  auto tracer_closer = std::make_shared<tracer::Closer>(std::move(*closer));
  cleanup.Add([tracer_closer] { tracer_closer->Close(); });
  // 6. Flags.
  const bool standalone = config::GetStandalone();
  const bool mountns = config::GetMountNamespace();
  // 7. Mount namespace.
  if (mountns) {
    if (auto r = EnterMountNamespace(); !r) return r;
  }
  // 8. Root's HOME.
  if (getuid() == 0) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || std::string_view(home) != "/root") setenv("HOME", "/root", 1);
  }
  // 9. Agent configuration directory.
  if (auto r = config::orbweaveHomeConfigDirectory.Create(); !r) {
    return Fail(Error("unable to create configuration directory: " +
                          config::orbweaveHomeConfigDirectory.Path() + ": " + r.error().Text(),
                      r.error()));
  }
  // 10. Node mode.
  std::shared_ptr<cluster::Cluster> gossip_cluster;
  if (standalone) {
    logger::Debug("Standalone mode enabled");
    if (auto r = config::SetStandaloneConfig(config::orbweaveHomeConfigDirectory.Path()); !r) {
      return Fail(Wrap("unable to set standalone configuration", r.error()));
    }
  } else if (config::IsGossipEnabled()) {
    logger::Debug("Gossip enabled");
    auto joined = JoinGossipCluster();
    if (!joined) return std::unexpected(joined.error());
    gossip_cluster = std::move(*joined);
  }
  // 11. Service discovery.
  if (auto r = discovery::Register(discovery::kLocal); !r) {
    return Fail(Wrap("unable to create local service discovery", r.error()));
  }
  health::SetDiscoveryInfo([]() -> std::optional<health::DiscoveryConfiguration> {
    auto* d = discovery::Installed();
    if (d == nullptr) return std::nullopt;
    auto [service_name, tags] = d->Configuration();
    return health::DiscoveryConfiguration{service_name, tags};
  });
  auto close_discovery = [] {
    if (auto* d = discovery::Installed()) {
      if (auto r = d->Close(); !r) {
        logger::Warn("service discovery deregister failed", logger::Err(r.error()));
      }
    }
  };
  // 12. Node-service options.
  std::vector<std::shared_ptr<service::FactoryOption>> options;
  if (gossip_cluster) options.push_back(vuzuvivoz::WithGossipCluster(gossip_cluster));
  options.push_back(vuzuvivoz::WithStaticDevicesConfig(config::GetStaticDevicesConfig()));
  // 13. Handlers.
  for (const auto& service_name : config::GetEnabledServices()) {
    auto handler = factory(service_name, options);
    if (!handler) {
      close_discovery();
      return Fail(
          Error("unable to create service handler: " + service_name + ": " + handler.error().Text(),
                handler.error()));
    }
    logger::Debug("service enabled", String("service", service_name));
    service::Register(*handler);
  }
  // 14. From here the discovery is closed and the handlers stopped on every way out.
  cleanup.Add([] {
    for (const auto& h : service::All()) {
      const std::string id = h->ID();
      if (auto r = h->Stop(); !r) {
        logger::Warn("error stopping service handler", String("service", id),
                     logger::Err(r.error()));
      }
      logger::Info("service stopped", String("service", id));
    }
  });
  cleanup.Add(close_discovery);
  // 15. gRPC server and HTTP router.
  auto server_options = discovery::GetGrpcServerOptions();
  if (!server_options)
    return Fail(Wrap("unable to setup grpc server options", server_options.error()));
  grpc_server.emplace(std::move(*server_options));
  // 16. Register.
  for (const auto& h : service::All()) {
    if (auto r = h->Register(*grpc_server, router); !r) {
      return Fail(Error("unable to register service handler: " + h->ID() + ": " + r.error().Text(),
                        r.error()));
    }
    logger::Debug("service registered", String("service", h->ID()));
  }
  // 17. Server metrics for every registered method.
  // The histogram goes on first so that its series are made with the others.
  observability::EnableHandlingTimeHistogram();
  observability::InitializeMetrics(grpc_server->Methods());
  // 18. Start.
  for (const auto& h : service::All()) {
    if (auto r = h->Start(); !r) {
      return Fail(
          Error("unable to start service: " + h->ID() + ": " + r.error().Text(), r.error()));
    }
    logger::Debug("service started", String("service", h->ID()));
  }
  // 19. gRPC listener.
  const std::string grpc_address = config::GetGrpcAddress();
  if (auto r = grpc_server->ListenAndServe(grpc_address); !r) {
    return Fail(
        Error("unable to setup listener: " + grpc_address + ": " + r.error().Text(), r.error()));
  }
  grpc_task = std::jthread([&] { grpc_server->Wait(); });
  // 20. Ready.
  for (const auto& h : service::All()) {
    if (auto r = h->Ready(); !r) {
      return Fail(Wrap("unable to notify service handler as ready", r.error()));
    }
  }
  // 21. HTTP listener.
  const std::string http_address = config::GetHTTPAddress();
  auto http_listener = netutil::Listen(http_address);
  if (!http_listener) {
    return Fail(
        Error("unable to setup listener: " + http_address + ": " + http_listener.error().Text(),
              http_listener.error()));
  }
  // 22. HTTP serving; in standalone mode behind the connection multiplexer, whose SSH
  // route is tried first and whose catch-all route feeds the HTTP server.
  http_server.emplace(router);
  // Copied into the task: it outlives this frame's later locals.
  auto report_http = [&wakeup](Result<void> r) {
    if (!r && r.error().Text() != service::kErrServerClosed) {
      wakeup.ReportError(Wrap("http server error", r.error()));
    }
  };
  std::shared_ptr<lib::cmux::Listener> ssh_route;
  if (standalone) {
    auto m =
        lib::cmux::CMux::New(http_listener->Get(), {lib::cmux::WithReadTimeout(kMuxReadTimeout)});
    if (!m) return Fail(Wrap("connection multiplexer error", m.error()));
    mux = std::move(*m);
    ssh_route = mux->Match({sshserver::MatchProtocol()});
    auto http_route = mux->Match({lib::cmux::Any()});
    http_task = std::jthread([&, report_http] { report_http(http_server->ServeConnections()); });
    http_feed_task = std::jthread([&, http_route] {
      for (auto conn = http_route->Accept(); conn; conn = http_route->Accept()) {
        const sockaddr* peer = conn->Peer();
        const socklen_t peer_len = conn->PeerLen();
        (void)http_server->AddConnection(conn->Release(), peer, peer_len);
      }
    });
  } else {
    http_task = std::jthread(
        [&, report_http, fd = http_listener->Get()] { report_http(http_server->Serve(fd)); });
  }
  // 23. Standalone: the SSH administration channel on the SSH route, closed on every way
  // out from here; then the multiplexer serves.
  if (standalone) {
    ssh_server = sshserver::New(mountns);
    ssh_task = std::jthread([&, ssh_route] {
      auto r = ssh_server->Serve(ssh_route);
      if (!r && !r.error().Is(sshserver::kErrServerClosed)) {
        wakeup.ReportError(Wrap("ssh server error", r.error()));
      }
    });
    cleanup.Add([&] {
      if (auto r = ssh_server->Close(); !r) {
        logger::Warn("ssh server shutdown error", logger::Err(r.error()));
      }
      mux->Close();
    });
    mux_task = std::jthread([&] {
      auto r = mux->Serve();
      if (!r && !r.error().Is(lib::cmux::kErrServerClosed)) {
        wakeup.ReportError(Wrap("connection multiplexer error", r.error()));
      }
    });
  }
  // 24. Signals.
  wakeup.RouteSignals();
  // 25. Wait.
  auto [signo, error] = wakeup.Wait();
  if (error) return Fail(Wrap("server failure", *error));
  logger::Info("Stopping server", String("signal", SignalText(signo)));
  if (auto r = http_server->Shutdown(); !r) {
    logger::Warn("http server shutdown error", logger::Err(r.error()));
  }
  grpc_server->GracefulStop();
  return {};
}

}  // namespace ow::app
