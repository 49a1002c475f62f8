/*
 * Builds the "service" command tree and the runner that carries each of its commands. The runner
 * first prepares the process: optional configuration, logger, credentials, channel, service stubs
 * and output formatter, in that order, since later steps use earlier ones. Only if that succeeds
 * does the command's action run, and the process then exits with the outcome. The parsed flags are
 * shared between the options that fill them and the runner that reads them.
 */
#include "internal/app/vuzuvivoz/cli/cmd/cmd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <grpc/support/log.h>

#include "internal/app/vuzuvivoz/cli/client/client.h"
#include "internal/app/vuzuvivoz/cli/cmd/bootstrap/bootstrap.h"
#include "internal/app/vuzuvivoz/cli/cmd/container/container.h"
#include "internal/app/vuzuvivoz/cli/cmd/image/image.h"
#include "internal/app/vuzuvivoz/cli/cmd/lease/lease.h"
#include "internal/app/vuzuvivoz/cli/cmd/resource/resource.h"
#include "internal/app/vuzuvivoz/cli/output/output.h"
#include "internal/pkg/grpc/server.h"
#include "internal/pkg/logger/logger.h"
#include "lib/gocompat/gocompat.h"
#include "pkg/config/config.h"
#include "pkg/config/directories.h"
#include "pkg/mtls/mtls.h"

namespace ow::cli::cmd {
namespace {

// Set by rootPersistentPreRun and let go by rootPersistentPostRun; commands reach the agent
// through the stored stubs, not through this.
client::Connection connection;

// Go's text for a failed open: "open <path>: <errno text>".
std::string OpenError(const std::string& path, int err) {
  return "open " + path + ": " + lib::gocompat::ErrnoText(err);
}

// gRPC's own log lines (a refused handshake, say, with its whole error tree and a stack trace)
// repeat what the call's status tells: the client shows the status alone.
void DropGrpcLog(gpr_log_func_args*) {}

// Flushes the log and passes the result through unchanged; a failed flush is dropped so that it
// can't hide the command's own error.
Result<> WithSync(Result<> r) {
  (void)logger::Sync();
  return r;
}

// Ends the process after a command: its threads (stream relays, terminal input) are never
// joined, so nothing is torn down behind them.
[[noreturn]] void End(const Result<>& r, const Reporter& report) {
  // The report comes before the flush, so whatever it writes through stdio gets out too.
  if (!r) report(r.error().Text());
  // _exit skips the stdio flush that a normal exit does; without this line buffered output would
  // be lost.
  std::fflush(nullptr);
  ::_exit(r ? 0 : 1);
}

}  // namespace

// The CA file alone decides the mode. Once it is found there is no way back to plaintext: a
// certificate or key that can't be opened, or that doesn't load, is an error.
Result<std::vector<api::v1::DialOption>> getClientCredentials() {
  const std::string ca_path = config::orbweaveHomeConfigDirectory.Path(config::kCACertFile);
  const std::string cert_path = config::orbweaveHomeConfigDirectory.Path(config::kServerCertFile);
  const std::string key_path = config::orbweaveHomeConfigDirectory.Path(config::kServerKeyFile);

  struct stat st;
  if (::stat(ca_path.c_str(), &st) != 0) {
    // Copied at once, because building the log fields below may overwrite errno.
    const int err = errno;
    logger::Warn("no CA certificate: connecting to the agent without TLS",
                 logger::String("path", ca_path), logger::String("error", OpenError(ca_path, err)));
    return std::vector<api::v1::DialOption>{api::v1::WithInsecure()};
  }
  std::ifstream ca(ca_path, std::ios::binary);
  if (!ca) {
    return Fail(
        fmt::format("while opening cacert file {}: {}", ca_path, OpenError(ca_path, errno)));
  }
  std::ifstream cert(cert_path, std::ios::binary);
  if (!cert) {
    return Fail(fmt::format("while opening certificate file {}: {}", cert_path,
                            OpenError(cert_path, errno)));
  }
  std::ifstream key(key_path, std::ios::binary);
  if (!key) {
    return Fail(fmt::format("while opening key file {}: {}", key_path, OpenError(key_path, errno)));
  }
  auto tls = mtls::ClientConfig(ca, cert, key);
  if (!tls) return Fail(fmt::format("while loading server TLS config: {}", tls.error().Text()));
  auto credentials = grpcchain::ClientCredentials(*tls);
  if (!credentials) {
    return Fail(fmt::format("while loading server TLS config: {}", credentials.error().Text()));
  }
  return std::vector<api::v1::DialOption>{api::v1::WithTransportCredentials(*credentials)};
}

// Runs once per process, before the command's action. Failures up to the logger's start return
// directly; later ones go through WithSync, so that lines already logged are flushed.
Result<> rootPersistentPreRun(const std::string& address, const std::string& config_path,
                              const std::string& format) {
  if (!config_path.empty()) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(config_path, ec);
    if (ec) {
      return Fail(Error("error parsing provided --vuzuvivoz-config file path : " + ec.message()));
    }
    // The configuration is looked up by directory and file name: "conf/agent.yaml" given in /srv
    // becomes "/srv/conf" and "agent.yaml". Without a path, Initialize is not called here at all.
    const std::string dir = absolute.parent_path().string();
    const std::string name = absolute.filename().string();
    if (auto r = config::Initialize(name, {dir.empty() ? "/" : dir}); !r) {
      return Fail(Error(fmt::format("error initializing agent config from provided path {} : {}",
                                    config_path, r.error().Text()),
                        r.error()));
    }
  }
  // Comes after the configuration is loaded, because it asks config::IsProduction.
  if (auto r = logger::Initialize(config::IsProduction()); !r) {
    return Fail(Error("failed to initialize logger : " + r.error().Text(), r.error()));
  }
  // Must be in place before the dial below, or gRPC's own lines could reach the user's terminal.
  gpr_set_log_function(&DropGrpcLog);
  auto options = getClientCredentials();
  if (!options) {
    return WithSync(Fail("unable to get grpc client credentials: " + options.error().Text()));
  }
  // A list of many containers with large annotations outgrows grpc's 4 MiB default.
  auto max_reply = config::GetGrpcMaxReplySize();
  if (!max_reply) return WithSync(Fail(max_reply.error()));
  // The limit is captured by value, so the option doesn't depend on this function's locals.
  options->push_back([limit = *max_reply](api::v1::DialSettings& s) {
    s.arguments.SetMaxReceiveMessageSize(limit);
  });
  std::string target = address;
  // An empty variable counts as unset. With a proxy "p:1" and the default address, the channel
  // dials p:1 but names localhost:7331 as its authority, so the proxy can still tell which agent
  // is meant.
  if (const char* proxy = std::getenv("OW_GRPC_PROXY"); proxy != nullptr && *proxy != '\0') {
    target = proxy;
    options->push_back([address](api::v1::DialSettings& s) {
      s.arguments.SetString(GRPC_ARG_DEFAULT_AUTHORITY, address);
    });
  }
  auto dialled = api::v1::Dial(target, *options);
  if (!dialled) return WithSync(Fail(dialled.error()));
  connection = dialled->channel;

  // These calls are made for their effect, filling each service's slot; the pointers are dropped
  // here, and the commands later call the getters without a connection.
  if (auto r = client::GetAgent(connection); !r) return WithSync(Fail(r.error()));
  if (auto r = client::GetDataMover(connection); !r) return WithSync(Fail(r.error()));
  if (auto r = client::GetVolumeService(connection); !r) return WithSync(Fail(r.error()));
  if (auto r = client::GetImageService(connection); !r) return WithSync(Fail(r.error()));
  if (auto r = client::GetScheduleService(connection); !r) return WithSync(Fail(r.error()));
  if (auto r = client::GetProvisionService(connection); !r) return WithSync(Fail(r.error()));
  if (auto r = client::GetMetadataService(connection); !r) return WithSync(Fail(r.error()));

  // Made before any action runs, so a bad --format fails the command before it has called the
  // agent.
  auto formatter = output::GetFormatter(
      {output::WithFormat(format), output::WithWriter(api::v1::FdOutputWriter(STDOUT_FILENO))});
  if (!formatter) return WithSync(Fail(formatter.error()));
  return WithSync({});
}

// Gives up only this file's share of the channel; the stubs keep theirs until the process ends.
void rootPersistentPostRun() { connection.reset(); }

command::Command GetVuzuvivozCommands(command::Command app, Reporter report) {
  command::Command service = app.AddSubcommand("service", "orbweave vuzuvivoz services");
  struct RootFlags {
    std::string address = "localhost:7331";
    std::string config;
    std::string format = "json";
  };
  // Shared because the options write into these fields during parsing and the runner reads them
  // later, both after this function has returned.
  auto flags = std::make_shared<RootFlags>();
  service.AddOption("--vuzuvivoz", flags->address).CaptureDefault();
  service.AddOption("--vuzuvivoz-config", flags->config,
                    "path to local vuzuvivoz service config file");
  service.AddOption("--format", flags->format).CaptureDefault();
  service.RequireSubcommand();

  // Flags are read inside the call, not when the runner is built, so they hold the parsed values
  // rather than the defaults.
  client::Runner run = [flags, report](const std::function<Result<>()>& action) {
    Result<> r = rootPersistentPreRun(flags->address, flags->config, flags->format);
    if (r) {
      r = action();
      // The after-hook runs only when the action succeeded; a failure goes straight to End.
      if (r) rootPersistentPostRun();
    }
    // Never returns, so nothing after a command's `run` call is executed.
    End(r, report);
  };
  // Each group keeps its own copy of `run`, which in turn keeps the flags alive.
  container::GetCommand(service, run);
  image::GetCommand(service, run);
  lease::GetCommand(service, run);
  resource::GetCommand(service, run);
  bootstrap::GetCommand(service, run);
  return service;
}

}  // namespace ow::cli::cmd
